// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/archive_extractor.h"
#include "common/errors.h"
#include "common/tokenizer.h"
#include "common/update_log.h"
#include "updater/actions.h"
#include "updater/actions/manifest.h"
#include "updater/fileops.h"

namespace {

// Nothing at all stands at `path`, not even a dangling link.
bool NothingAt(const char* path) {
  struct stat status;
  return lstat_beneath(path, &status) != 0 && errno == ENOENT;
}

// Length of the shallowest ancestor directory of `path` that does not
// exist, or 0 when all of them do.
size_t FirstMissingDirLength(const char* path) {
  char prefix[kPathBufferSize];
  snprintf(prefix, sizeof(prefix), "%s", path);
  for (char* slash = strchr(prefix, '/'); slash; slash = strchr(slash + 1, '/')) {
    *slash = '\0';
    bool missing = prefix[0] != '\0' && NothingAt(prefix);
    *slash = '/';
    if (missing) return static_cast<size_t>(slash - prefix);
  }
  return 0;
}

// Removes the directories above `path` up to the one of `length`
// characters, deepest first; one that is not empty (or not removable)
// stays, and so do those above it.
void RemoveCreatedDirs(const char* path, size_t length) {
  char dir[kPathBufferSize];
  snprintf(dir, sizeof(dir), "%s", path);
  while (char* slash = strrchr(dir, '/')) {
    *slash = '\0';
    if (strlen(dir) < length) return;
    // Execute may have stopped before creating the deeper ones.
    if (rmdir_beneath(dir) != 0 && errno != ENOENT) return;
  }
}

}  // namespace

int AddAction::Parse(char* line) {
  path = get_valid_path(&line, false);
  return path ? OK : ERR_PARSE;
}

int AddAction::Prepare() {
  LOG("PREPARE ADD %s", path);
  return OK;
}

int AddAction::Execute() {
  LOG("EXECUTE ADD %s", path);
  return ReplaceEntry();
}

int AddAction::WriteEntry(int dir_fd, const char* leaf) {
  return context->archive->ExtractFileAt(path, dir_fd, leaf, path);
}

int AddAction::ReplaceEntry() {
  first_new_dir_length_ = FirstMissingDirLength(path);
  // Whatever stands there, a dangling link or a whole directory included,
  // moves to the backup: the new entry is always created afresh, never
  // written through a link.
  struct stat status;
  bool exists = lstat_beneath(path, &status) == 0;
  if (!exists && errno != ENOENT && errno != ENOTDIR) {
    log_unresolved("add", path);
    return ERR_WRITE;
  }
  int rv = exists ? backup_create(path) : make_parents_beneath(path);
  if (rv != OK) return rv;
  backed_up_ = exists;

  created_ = NothingAt(path);
  BeneathParent parent;
  if (parent.Resolve(path) != 0) {
    log_unresolved("add", path);
    return ERR_WRITE;
  }
  rv = WriteEntry(parent.fd(), parent.leaf());
  if (rv == OK) added = true;
  return rv;
}

int AddAction::Finish(int rollback) {
  LOG("FINISH ADD %s", path);
  if (rollback == 0) return backup_discard(path);
  // A file this action created must go even when its extraction failed part
  // way: a half-written file must not stay where none was before.
  // A new directory is empty again by now: the actions inside it were
  // undone first.
  if ((added || created_) && !NothingAt(path)) remove_beneath(path);
  // Only a backup this action made is put back: a leftover of an earlier
  // run, or the backup of an earlier action on the same path, is not ours.
  int rv = backed_up_ ? backup_restore(path) : backup_leave(path);
  if (first_new_dir_length_ > 0) RemoveCreatedDirs(path, first_new_dir_length_);
  return rv;
}

int AddIfAction::Parse(char* line) {
  test_path = get_valid_path(&line, false);
  if (!test_path) return ERR_PARSE;
  if (!next_token("\"", &line)) return ERR_PARSE;
  return AddAction::Parse(line);
}

int AddIfAction::Prepare() {
  if (access(test_path, F_OK) != 0) {
    test_path = nullptr;
    return OK;
  }
  return AddAction::Prepare();
}

int AddIfAction::Execute() { return test_path ? AddAction::Execute() : OK; }

int AddIfAction::Finish(int rollback) { return test_path ? AddAction::Finish(rollback) : OK; }
