// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/archive_extractor.h"
#include "common/errors.h"
#include "common/install_layout.h"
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
  if (!path) return ERR_PARSE;
  temporary_ = install_layout::TemporaryName(path);
  return OK;
}

int AddAction::Prepare() {
  LOG("PREPARE ADD %s", path);
  return OK;
}

int AddAction::Execute() {
  LOG("EXECUTE ADD %s", path);
  return ReplaceThroughTemporary();
}

bool AddAction::Stage() {
  staged_ = WriteTemporary() == OK;
  if (!staged_) RemoveTemporary();
  return staged_;
}

int AddAction::WriteTemporary() {
  if (!dirs_known_) {
    first_new_dir_length_ = FirstMissingDirLength(path);
    dirs_known_ = true;
  }
  int rv = make_parents_beneath(path);
  if (rv != OK) return rv;
  BeneathParent parent;
  if (parent.Resolve(temporary_.c_str()) != 0) {
    log_unresolved("add", path);
    return ERR_WRITE;
  }
  // The name is the updater's own: whatever an unrecovered run left there
  // goes, and the new entry is always created afresh.
  if (unlinkat(parent.fd(), parent.leaf(), 0) != 0 && errno != ENOENT) {
    LOG("add: failed to remove a leftover: %s, err: %d", temporary_.c_str(), errno);
    return ERR_WRITE;
  }
  return WriteEntry(parent.fd(), parent.leaf());
}

int AddAction::ReplaceThroughTemporary() {
  if (!staged_) {
    int rv = WriteTemporary();
    // The new entry reaches the disk before it takes the old one's place:
    // a power loss must not leave an empty file where a complete one was.
    if (rv == OK && flush_file_system(".") != 0) rv = ERR_WRITE;
    if (rv != OK) return rv;
  }
  bool existed = !NothingAt(path);
  int rv = replace_keeping_backup(temporary_.c_str(), path, &backed_up_);
  if (rv != OK) return rv;
  added = true;
  created_ = !existed;
  return OK;
}

void AddAction::RemoveTemporary() {
  struct stat status;
  if (temporary_.empty() || lstat_beneath(temporary_.c_str(), &status) != 0) return;
  // Best effort: remove_beneath logs a failure, and a leftover temporary
  // name is only clutter that the next update replaces.
  if (!S_ISDIR(status.st_mode)) static_cast<void>(remove_beneath(temporary_.c_str()));
}

int AddAction::WriteEntry(int dir_fd, const char* leaf) {
  int rv = context->archive->ExtractFileAt(path, dir_fd, leaf, path);
  int error = errno;
  struct stat status;
  if (rv == ERR_WRITE && fstatat(dir_fd, leaf, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    LOG("add: failed to create the new file: %s, err: %d", temporary_.c_str(), error);
  }
  return rv;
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
  // A new entry that never reached its path goes with the update.
  if (!added) RemoveTemporary();
  if (rollback == 0) return backup_discard(path);
  // With a backup to put back, the rename replaces the new entry in one
  // step. Without one, what this action made goes: a file, or a directory
  // that is empty again by now (the actions inside it were undone first).
  // A failure is logged by remove_beneath; the undo goes on with the rest.
  if ((added || created_) && !backed_up_ && !NothingAt(path))
    static_cast<void>(remove_beneath(path));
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
