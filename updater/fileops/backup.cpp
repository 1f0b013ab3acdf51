// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/errors.h"
#include "common/update_log.h"
#include "updater/fileops.h"

namespace {

// Formats the backup name of `path` into `name` (cut to the buffer). Returns
// false when not even one byte of the suffix fits: the cut name would then be
// the file itself, or a prefix of its name, that is another file, and moving
// or deleting "the backup" would destroy data.
bool FormatBackupName(const char* path, char (&name)[kPathBufferSize]) {
  snprintf(name, sizeof(name), "%s.zav-backup", path);
  return strlen(path) < kPathBufferSize - 1;
}

// Anything at all, a dangling link included.
bool Exists(const char* path) {
  struct stat status;
  return lstat_beneath(path, &status) == 0;
}

bool IsDirectory(const char* path) {
  struct stat status;
  return lstat_beneath(path, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

int backup_create(const char* path) {
  char backup[kPathBufferSize];
  if (!FormatBackupName(path, backup)) {
    LOG("backup_create: path too long for a backup: %s", path);
    return ERR_WRITE;
  }
  return rename_beneath(path, backup);
}

int backup_restore(const char* path) {
  char backup[kPathBufferSize];
  if (!FormatBackupName(path, backup)) {
    // backup_create refuses such a path, so there is nothing to put back.
    LOG("backup_restore: path too long for a backup: %s", path);
    return OK;
  }
  if (!Exists(backup)) {
    LOG("backup_restore: backup file doesn't exist: %s", backup);
    return OK;
  }
  return rename_beneath(backup, path);
}

int backup_discard(const char* path) {
  char backup[kPathBufferSize];
  if (!FormatBackupName(path, backup)) return OK;
  if (!Exists(backup)) return OK;
  // A directory that a file or link replaced went to its backup whole.
  int rv = IsDirectory(backup) ? remove_tree_beneath(backup) : remove_beneath(backup);
  return rv == 0 ? OK : ERR_WRITE;
}

int backup_leave(const char* path) {
  char backup[kPathBufferSize];
  if (!FormatBackupName(path, backup)) return OK;
  if (Exists(backup)) {
    LOG("backup_restore: backup not made by this update, left in place: %s", backup);
  } else {
    LOG("backup_restore: backup file doesn't exist: %s", backup);
  }
  return OK;
}

int replace_keeping_backup(const char* temporary, const char* path, bool* backed_up) {
  *backed_up = false;
  BeneathParent parent;
  BeneathParent from;
  if (parent.Resolve(path) != 0 || from.Resolve(temporary) != 0) {
    log_unresolved("replace", path);
    return ERR_WRITE;
  }
  struct stat status;
  bool exists = fstatat(parent.fd(), parent.leaf(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) {
    LOG("replace: failed to read file status info: %s, err: %d", path, errno);
    return ERR_WRITE;
  }
  bool linked = false;
  if (exists) {
    char backup[kPathBufferSize];
    if (!FormatBackupName(path, backup)) {
      LOG("backup_create: path too long for a backup: %s", path);
      return ERR_WRITE;
    }
    BeneathParent to;
    struct stat stale;
    if (to.Resolve(backup) != 0) {
      log_unresolved("replace", backup);
      return ERR_WRITE;
    }
    if (fstatat(to.fd(), to.leaf(), &stale, AT_SYMLINK_NOFOLLOW) == 0 &&
        remove_beneath(backup) != 0) {
      LOG("rename_file: destination file exists and could not be removed: %s", backup);
      return ERR_WRITE;
    }
    // A second name for the old entry keeps the path filled until the
    // rename; where that cannot be (a directory, a file system without hard
    // links, a protected link) the entry moves, as a removal's does.
    linked =
        !S_ISDIR(status.st_mode) && linkat(parent.fd(), parent.leaf(), to.fd(), to.leaf(), 0) == 0;
    if (!linked && renameat(parent.fd(), parent.leaf(), to.fd(), to.leaf()) != 0) {
      LOG("rename_file: failed to rename file - src: %s, dst:%s, err: %d", path, backup, errno);
      return ERR_WRITE;
    }
    *backed_up = true;
    if (renameat(from.fd(), from.leaf(), parent.fd(), parent.leaf()) == 0) return OK;
    int error = errno;
    // The old entry is still at the path when it was linked: drop the second
    // name, which a later restore could not rename over its own file.
    if (linked && unlinkat(to.fd(), to.leaf(), 0) == 0) *backed_up = false;
    errno = error;
  } else if (renameat(from.fd(), from.leaf(), parent.fd(), parent.leaf()) == 0) {
    return OK;
  }
  LOG("rename_file: failed to rename file - src: %s, dst:%s, err: %d", temporary, path, errno);
  return ERR_WRITE;
}
