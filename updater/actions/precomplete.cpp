// SPDX-License-Identifier: MIT
#include "updater/actions/precomplete.h"

#include <fts.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/errors.h"
#include "common/install_layout.h"
#include "common/paths.h"
#include "common/tokenizer.h"
#include "common/update_log.h"
#include "updater/actions.h"
#include "updater/actions/manifest.h"
#include "updater/fileops.h"

namespace {

constexpr char kLineDelimiters[] = "\r\n";
constexpr char kWordDelimiters[] = " \t";

struct FtsCloser {
  void operator()(FTS* walk) const { fts_close(walk); }
};
using UniqueFts = std::unique_ptr<FTS, FtsCloser>;

// One instruction line of the precomplete list.
int ParsePreCompleteLine(char* line, ActionList* list) {
  const char* word = next_token(kWordDelimiters, &line);
  if (!word) {
    LOG("AddPreCompleteActions: token not found in manifest");
    return ERR_PARSE;
  }
  std::unique_ptr<Action> action;
  if (!strcmp(word, "remove")) {
    action = std::make_unique<RemoveFileAction>();
  } else if (!strcmp(word, "remove-cc")) {
    return OK;
  } else if (!strcmp(word, "rmdir")) {
    action = std::make_unique<RemoveDirAction>();
  } else {
    LOG("AddPreCompleteActions: unknown token: %s", word);
    return ERR_PARSE;
  }
  int rv = action->Parse(line);
  if (rv != OK) return rv;
  list->Append(std::move(action));
  return OK;
}

// Appends the removal of one walked entry: `format` is "%s" for a file and
// "%s/" for a directory, whose Parse wants the trailing slash.
int AddWalkedEntry(const FTSENT* entry, const char* format, std::unique_ptr<Action> action,
                   ActionList* list) {
  char path[kPathBufferSize];
  snprintf(path, sizeof(path), format, entry->fts_accpath);
  UniqueMalloc<char> quoted = quote_path(path);
  if (!quoted) return ERR_QUOTE_MEMORY;
  char* text = quoted.get();
  list->AdoptText(std::move(quoted));
  int rv = action->Parse(text);
  if (rv != OK) return rv;
  list->Append(std::move(action));
  return OK;
}

int WalkError(const char* path, int error) {
  LOG("add_dir_entries: fts_read() error: %s, err: %d", path, error);
  return ERR_FILE_OPERATION;
}

// The walk's verdict on one entry: OK to go on, or the code that ends it.
int HandleWalkedEntry(const FTSENT* entry, ActionList* list) {
  switch (entry->fts_info) {
    case FTS_DC:
      LOG("add_dir_entries: fts_read() returned FT_DC: %s", entry->fts_path);
      return ERR_FILE_OPERATION;
    case FTS_DEFAULT:
    case FTS_SL:
    case FTS_SLNONE:
      LOG("add_dir_entries: found a non-standard file: %s", entry->fts_path);
      [[fallthrough]];
    case FTS_F:
    case FTS_NSOK:
      return AddWalkedEntry(entry, "%s", std::make_unique<RemoveFileAction>(), list);
    case FTS_DP:
      return AddWalkedEntry(entry, "%s/", std::make_unique<RemoveDirAction>(), list);
    case FTS_DNR:
    case FTS_NS:
      if (entry->fts_errno == ENOENT) return OK;  // vanished while walked
      return WalkError(entry->fts_path, entry->fts_errno);
    case FTS_ERR:
      return WalkError(entry->fts_path, entry->fts_errno);
    default:  // FTS_D (removed after its contents), FTS_DOT, FTS_INIT, FTS_W
      return OK;
  }
}

}  // namespace

UniqueMalloc<char> quote_path(const char* path) {
  size_t length = strlen(path);
  UniqueMalloc<char> quoted(static_cast<char*>(malloc(length + 3)));
  if (!quoted) return nullptr;
  quoted.get()[0] = '"';
  memcpy(quoted.get() + 1, path, length);
  quoted.get()[length + 1] = '"';
  quoted.get()[length + 2] = '\0';
  return quoted;
}

int AddPreCompleteActions(const UpdateContext& context, ActionList* list) {
  if (context.os_update) return OK;

  UniqueMalloc<char> contents;
  int read = ReadManifestPath("precomplete", &contents);
  if (read != OK) {
    LOG("AddPreCompleteActions: error getting contents of precomplete manifest");
    if (read == ERR_PARSE) return read;  // larger than any manifest may be
    // An installation without the list has nothing to remove; one whose list
    // exists but cannot be read would keep files the new version dropped,
    // while the update reported success.
    if (access("precomplete", F_OK) != 0 && errno == ENOENT) return OK;
    return ERR_READ;
  }
  char* cursor = contents.get();
  list->AdoptText(std::move(contents));

  while (char* line = next_token(kLineDelimiters, &cursor)) {
    if (line[0] == '#') continue;
    int rv = ParsePreCompleteLine(line, list);
    if (rv != OK) return rv;
  }
  return OK;
}

int add_dir_entries(const char* path_token, ActionList* list) {
  char root[kPathBufferSize];
  snprintf(root, sizeof(root), "%s", path_token);
  size_t length = strlen(root);
  if (length > 0) root[length - 1] = '\0';  // the '/' the parser required

  // The walk goes by path, so the directory above the root must lie inside
  // the installation: through a link that leads out it would list another
  // tree (the removals themselves are resolved again when they run). A
  // root that is itself a link is listed as one entry, never followed.
  BeneathParent parent;
  if (parent.Resolve(root) != 0 && errno != ENOENT && errno != ENOTDIR) {
    log_unresolved("add_dir_entries", root);
    return ERR_FILE_OPERATION;
  }

  // Entries come in directory order; the walk never changes the working
  // directory, does not follow links and stays on the root's file system.
  char* roots[] = {root, nullptr};
  UniqueFts walk(fts_open(roots, FTS_NOCHDIR | FTS_NOSTAT | FTS_PHYSICAL | FTS_XDEV, nullptr));
  if (!walk) return ERR_FILE_OPERATION;  // a lone "/" leaves no root to walk

  while (true) {
    errno = 0;
    const FTSENT* entry = fts_read(walk.get());
    // The walk ends with errno 0; anything else is a failure of the walk
    // itself, which would otherwise leave the rest of the tree unlisted.
    if (!entry) return errno == 0 ? OK : WalkError(root, errno);
    // The updater's own names (the previous version's store, the journal,
    // backups, ...) are no part of any tree an update removes.
    if (install_layout::IsReservedPath(entry->fts_accpath)) {
      if (entry->fts_info == FTS_D) fts_set(walk.get(), const_cast<FTSENT*>(entry), FTS_SKIP);
      continue;
    }
    int rv = HandleWalkedEntry(entry, list);
    if (rv != OK) return rv;
  }
}
