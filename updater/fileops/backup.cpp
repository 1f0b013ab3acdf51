// SPDX-License-Identifier: MIT
#include <sys/stat.h>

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
