// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/update_log.h"
#include "updater/actions.h"
#include "updater/actions/manifest.h"
#include "updater/fileops.h"

namespace {

// What Prepare finds at an action's path.
enum class Found { kNothing, kEntry, kOutside, kUnreadable };

// Resolves the directory that holds `path` beneath the installation and
// reads the status of the entry there (`flags` 0 follows a last component
// that is a link, AT_SYMLINK_NOFOLLOW reads the link itself). A missing
// entry or parent is nothing to do; a path that leads outside the
// installation, or cannot be resolved, is refused.
Found Inspect(const char* path, int flags, BeneathParent* parent, struct stat* status) {
  if (parent->Resolve(path) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Found::kNothing;
    log_unresolved("remove", path);
    return Found::kOutside;
  }
  if (fstatat(parent->fd(), parent->leaf(), status, flags) == 0) return Found::kEntry;
  if (errno == ENOENT || errno == ENOTDIR) return Found::kNothing;
  LOG("failed to read file status info: %s, err: %d", path, errno);
  return Found::kUnreadable;
}

// Whether the directory that holds the entry may be written to; the error
// is in errno.
int AccessContainingDir(const BeneathParent& parent) {
  return faccessat(parent.fd(), ".", W_OK, 0);
}

// Whether the entry is still there: 1 yes, 0 no, -1 when that cannot be
// told (logged), which must not pass for "gone".
int Present(const char* path) {
  struct stat status;
  if (lstat_beneath(path, &status) == 0) return 1;
  if (errno == ENOENT || errno == ENOTDIR) return 0;
  log_unresolved("remove", path);
  return -1;
}

}  // namespace

int RemoveFileAction::Parse(char* line) {
  path = get_valid_path(&line, false);
  return path ? OK : ERR_PARSE;
}

int RemoveFileAction::Prepare() {
  BeneathParent parent;
  struct stat status;
  // The link itself is what goes, never what it points to, and a dangling
  // one goes too.
  Found found = Inspect(path, AT_SYMLINK_NOFOLLOW, &parent, &status);
  if (found == Found::kOutside) return ERR_WRITE;
  if (found == Found::kUnreadable) return ERR_READ;
  if (found == Found::kNothing) {
    skip = 1;
    progress_cost = 0;
    return OK;
  }
  LOG("PREPARE REMOVEFILE %s", path);

  if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
    LOG("path present, but not a file: %s", path);
    return ERR_FILE_OPERATION;
  }
  if (AccessContainingDir(parent) != 0) {
    LOG("access failed: %d", errno);
    return ERR_WRITE;
  }
  return OK;
}

int RemoveFileAction::Execute() {
  if (skip) return OK;
  LOG("EXECUTE REMOVEFILE %s", path);
  int present = Present(path);
  if (present < 0) return ERR_READ;
  if (present == 0) {
    LOG("file cannot be removed because it does not exist; skipping");
    skip = 1;
    return OK;
  }
  // The add after it keeps this very file as the backup when it renames
  // the new one over it: moved away now, the path would stand empty.
  if (left_to_replacement_) return OK;
  int rv = backup_create(path);
  if (rv != OK) {
    LOG("backup_create failed: %d", rv);
    return rv;
  }
  backed_up_ = true;
  return OK;
}

int RemoveFileAction::Finish(int rollback) {
  if (skip) return OK;
  LOG("FINISH REMOVEFILE %s", path);
  if (!rollback) return backup_discard(path);
  if (left_to_replacement_) return OK;  // the later add put its backup back
  // A backup this action did not make (a leftover, or Execute never got
  // here) is never put over the file.
  return backed_up_ ? backup_restore(path) : backup_leave(path);
}

int RemoveDirAction::Parse(char* line) {
  path = get_valid_path(&line, true);
  return path ? OK : ERR_PARSE;
}

int RemoveDirAction::Prepare() {
  BeneathParent parent;
  struct stat status;
  Found found = Inspect(path, 0, &parent, &status);
  if (found == Found::kOutside) return ERR_WRITE;
  if (found == Found::kUnreadable) return ERR_READ;
  if (found == Found::kNothing) {
    skip = 1;
    progress_cost = 0;
    return OK;
  }
  LOG("PREPARE REMOVEDIR %s/", path);

  if (!S_ISDIR(status.st_mode)) {
    LOG("path present, but not a directory: %s", path);
    return ERR_FILE_OPERATION;
  }
  int rv = faccessat(parent.fd(), parent.leaf(), W_OK, 0);
  if (rv != 0) {
    LOG("access failed: %d, %d", rv, errno);
    return ERR_WRITE;
  }
  return OK;
}

int RemoveDirAction::Execute() {
  if (skip) return OK;
  LOG("EXECUTE REMOVEDIR %s/", path);
  int present = Present(path);
  if (present < 0) return ERR_READ;
  if (present == 0) {
    LOG("directory no longer exists; skipping");
    skip = 1;
  }
  return OK;
}

// A directory is never touched before Finish, so a rollback has nothing to
// undo; without one it goes now that the entries inside it are gone.
int RemoveDirAction::Finish(int rollback) {
  if (rollback || skip) return OK;
  LOG("FINISH REMOVEDIR %s/", path);
  if (kept_) return OK;  // the new version has it too: it never goes away
  int present = Present(path);
  if (present < 0) return OK;  // as non-fatal as a failed rmdir
  if (present == 0) {
    LOG("directory no longer exists; skipping");
    return OK;
  }
  if (rmdir_beneath(path) != 0) {
    LOG("non-fatal error removing directory: %s/, rv: %d, err: %d", path, 0, errno);
  }
  return OK;
}
