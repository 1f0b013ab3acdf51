// SPDX-License-Identifier: MIT
#include <sys/stat.h>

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
