// The removals of a complete update (the installation's "precomplete" list)
// and of "rmrfdir" (a walk over the tree on disk at parse time).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/errors.h"
#include "common/raii.h"
#include "common/tokenizer.h"
#include "common/update_log.h"
#include "updater/actions.h"
#include "updater/manifest.h"
#include "updater/update_state.h"

namespace {

constexpr char kLineDelimiters[] = "\r\n";
constexpr char kWordDelimiters[] = " \t";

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
  list->Append(action.release());
  return OK;
}

// Appends the removal of one walked entry: `format` is "%s" for a file and
// "%s/" for a directory, whose Parse wants the trailing slash.
int AddWalkedEntry(const char* entry_path, const char* format, std::unique_ptr<Action> action,
                   ActionList* list) {
  char path[kPathBufferSize];
  snprintf(path, sizeof(path), format, entry_path);
  char* quoted = quote_path(path);
  if (!quoted) return ERR_QUOTE_MEMORY;
  list->AdoptText(quoted);
  int rv = action->Parse(quoted);
  if (rv != OK) return rv;
  list->Append(action.release());
  return OK;
}

int WalkError(const char* path) {
  LOG("add_dir_entries: fts_read() error: %s, err: %d", path, errno);
  return ERR_FILE_OPERATION;
}

int WalkDirectory(const char* dir, dev_t device, ActionList* list);

// One entry of the walk; `is_dir` is known from the directory listing or
// from lstat. Directories on another file system are not entered.
int WalkEntry(const char* path, bool is_dir, dev_t device, ActionList* list) {
  if (!is_dir) return AddWalkedEntry(path, "%s", std::make_unique<RemoveFileAction>(), list);
  struct stat status;
  if (lstat(path, &status) != 0) return WalkError(path);
  if (status.st_dev == device) {
    int rv = WalkDirectory(path, device, list);
    if (rv != OK) return rv;
  }
  return AddWalkedEntry(path, "%s/", std::make_unique<RemoveDirAction>(), list);
}

// The entries of `dir` in directory order, each directory's contents before
// the directory itself. A failing directory read fails the walk: a listing
// cut short would leave files behind while the update reports success.
int WalkDirectory(const char* dir, dev_t device, ActionList* list) {
  UniqueDir handle(opendir(dir));
  if (!handle) return WalkError(dir);
  while (true) {
    errno = 0;
    const dirent* entry = readdir(handle.get());
    if (!entry) return errno == 0 ? OK : WalkError(dir);
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    char path[kPathBufferSize];
    snprintf(path, sizeof(path), "%s/%s", dir, entry->d_name);
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status;
      if (lstat(path, &status) != 0) return WalkError(path);
      is_dir = S_ISDIR(status.st_mode);
    }
    int rv = WalkEntry(path, is_dir, device, list);
    if (rv != OK) return rv;
  }
}

}  // namespace

char* quote_path(const char* path) {
  size_t length = strlen(path);
  char* quoted = static_cast<char*>(malloc(length + 3));
  if (!quoted) return nullptr;
  quoted[0] = '"';
  memcpy(quoted + 1, path, length);
  quoted[length + 1] = '"';
  quoted[length + 2] = '\0';
  return quoted;
}

int AddPreCompleteActions(ActionList* list) {
  if (os_update) return OK;

  char* text = GetManifestContents("precomplete");
  if (!text) {
    LOG("AddPreCompleteActions: error getting contents of precomplete manifest");
    // An installation without the list has nothing to remove; one whose list
    // exists but cannot be read would keep files the new version dropped,
    // while the update reported success.
    if (access("precomplete", F_OK) != 0 && errno == ENOENT) return OK;
    return ERR_READ;
  }
  list->AdoptText(text);

  char* cursor = text;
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

  if (root[0] == '\0') return ERR_FILE_OPERATION;  // "/" names no tree
  struct stat status;
  if (lstat(root, &status) != 0) return errno == ENOENT ? OK : WalkError(root);
  return WalkEntry(root, S_ISDIR(status.st_mode), status.st_dev, list);
}
