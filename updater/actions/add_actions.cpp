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
  return lstat(path, &status) != 0 && errno == ENOENT;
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
    if (rmdir(dir) != 0 && errno != ENOENT) return;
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

int AddAction::WriteEntry() { return update_archive.ExtractFile(path, path); }

int AddAction::ReplaceEntry() {
  first_new_dir_length_ = FirstMissingDirLength(path);
  // Whatever stands at the path, a link or a whole directory included, goes
  // to the backup as it is; a link is never followed.
  bool exists = !NothingAt(path);
  int rv = exists ? backup_create(path) : ensure_parent_dir(path);
  if (rv != OK) return rv;
  backed_up_ = exists;

  created_ = NothingAt(path);
  rv = WriteEntry();
  if (rv == OK) added = true;
  return rv;
}

int AddAction::Finish(int rollback) {
  LOG("FINISH ADD %s", path);
  if (rollback == 0) return backup_discard(path);
  // A file this action created must go even when its extraction failed part
  // way: a half-written file must not stay where none was before.
  if (added || created_) RemoveNewEntry();
  // Only a backup this action made is put back: a leftover of an earlier
  // run, or the backup of an earlier action on the same path, is not ours.
  int rv = backed_up_ ? backup_restore(path) : backup_leave(path);
  if (first_new_dir_length_ > 0) RemoveCreatedDirs(path, first_new_dir_length_);
  return rv;
}

void AddAction::RemoveNewEntry() {
  struct stat status;
  if (lstat(path, &status) != 0) return;
  // A new directory is empty again by now: the actions inside it were
  // undone first.
  if ((S_ISDIR(status.st_mode) ? rmdir(path) : unlink(path)) != 0) {
    LOG("FINISH: failed to remove the new entry: %s, err: %d", path, errno);
  }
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
