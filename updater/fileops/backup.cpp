// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "common/install_layout.h"
#include "common/update_log.h"
#include "updater/fileops.h"

namespace {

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

// The backup's name is never cut: the journal and the previous version's
// store build the same whole name, and recovery must find the backup there.
int backup_create(const char* path) {
  return rename_beneath(path, install_layout::BackupName(path).c_str());
}

int backup_restore(const char* path) {
  const std::string backup = install_layout::BackupName(path);
  if (!Exists(backup.c_str())) {
    LOG("backup_restore: backup file doesn't exist: %s", backup.c_str());
    return OK;
  }
  return rename_beneath(backup.c_str(), path);
}

int backup_discard(const char* path) {
  const std::string backup = install_layout::BackupName(path);
  if (!Exists(backup.c_str())) return OK;
  // A directory that a file or link replaced went to its backup whole.
  int rv = IsDirectory(backup.c_str()) ? remove_tree_beneath(backup.c_str())
                                       : remove_beneath(backup.c_str());
  return rv == 0 ? OK : ERR_WRITE;
}

int backup_leave(const char* path) {
  const std::string backup = install_layout::BackupName(path);
  if (Exists(backup.c_str())) {
    LOG("backup_restore: backup not made by this update, left in place: %s", backup.c_str());
  } else {
    LOG("backup_restore: backup file doesn't exist: %s", backup.c_str());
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
    const std::string backup_name = install_layout::BackupName(path);
    const char* backup = backup_name.c_str();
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
