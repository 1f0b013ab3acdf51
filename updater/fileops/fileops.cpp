// SPDX-License-Identifier: MIT
#include "updater/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/errors.h"
#include "common/raii.h"
#include "common/update_log.h"

namespace {

constexpr mode_t kOwnerWrite = 0200;

// "r" and "rb" only read; every other mode (the empty one included) may write.
bool ModeOnlyReads(const char* mode) {
  return mode[0] == 'r' && mode[1] != '+' && strcmp(mode, "rb+") != 0;
}

bool IsDotOrDotDot(const char* name) { return !strcmp(name, ".") || !strcmp(name, ".."); }

// Removes every entry of the open directory `dir` at `path`; the first
// failing entry stops the walk and its result is returned.
int RemoveEntries(DIR* dir, const char* path) {
  while (dirent* entry = readdir(dir)) {
    if (IsDotOrDotDot(entry->d_name)) continue;
    char child[kPathBufferSize];
    // A cut child path names another file, or the directory itself, which
    // would recurse without end; such an entry is a failure instead.
    if (snprintf(child, sizeof(child), "%s/%s", path, entry->d_name) >=
        static_cast<int>(sizeof(child))) {
      LOG("ensure_remove_recursive: path too long: %s/%s", path, entry->d_name);
      return -1;
    }
    int rv = ensure_remove_recursive(child);
    if (rv != 0) return rv;
  }
  return 0;
}

}  // namespace

void ensure_writable(const char* path) {
  struct stat st;
  // A link has no bits of its own: chmod would change what it points to.
  if (lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (st.st_mode & kOwnerWrite) return;
  chmod(path, st.st_mode | kOwnerWrite);
}

FILE* ensure_open(const char* path, const char* mode, unsigned int perms) {
  ensure_writable(path);
  UniqueFile file(fopen(path, mode));
  if (ModeOnlyReads(mode)) return file.release();

  // Keep the reason fopen gave: callers log errno, and the mode check below
  // would otherwise replace it with a less telling one.
  int open_errno = errno;
  struct stat st;
  bool mode_ok = chmod(path, perms) == 0 && stat(path, &st) == 0 && st.st_mode == perms;
  if (!file) {
    errno = open_errno;
    return nullptr;
  }
  return mode_ok ? file.release() : nullptr;
}

int ensure_parent_dir(char* path) {
  char* slash = strrchr(path, '/');
  if (!slash) return OK;

  *slash = '\0';
  int rv = ensure_parent_dir(path);
  if (rv == OK && *path != '\0' && mkdir(path, 0755) != 0 && errno != EEXIST) {
    LOG("ensure_parent_dir: failed to create directory: %s, err: %d", path, errno);
    rv = ERR_WRITE;
  }
  *slash = '/';
  return rv;
}

// Removing an entry needs write permission on its directory, not on the
// entry itself, so the removals change no mode: a link's target (a planted
// backup name, say) is never made writable on the way.
int ensure_remove(const char* path) {
  int rv = remove(path);
  if (rv != 0) LOG("ensure_remove: failed to remove file: %s, rv: %d, err: %d", path, rv, errno);
  return rv;
}

int flush_file_system(const char* path) {
  UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || syncfs(fd.get()) != 0) {
    LOG("flush_file_system: failed to flush: %s, err: %d", path, errno);
    return -1;
  }
  return 0;
}

int ensure_remove_recursive(const char* path) {
  struct stat st;
  int rv = lstat(path, &st);
  if (rv != 0) return rv;
  if (!S_ISDIR(st.st_mode)) return ensure_remove(path);

  {
    UniqueDir dir(opendir(path));
    if (!dir) {
      LOG("ensure_remove_recursive: path is not a directory: %s, rv: %d, err: %d", path, 0, errno);
      return -1;
    }
    rv = RemoveEntries(dir.get(), path);
  }
  if (rv != 0) return rv;

  rv = rmdir(path);
  if (rv != 0) {
    LOG("ensure_remove_recursive: path is not a directory: %s, rv: %d, err: %d", path, rv, errno);
  }
  return rv;
}

int rename_file(const char* source, char* destination, bool check_type) {
  int rv = ensure_parent_dir(destination);
  if (rv != OK) return rv;

  struct stat st;
  if (stat(source, &st) != 0) {
    LOG("rename_file: failed to read file status info: %s, err: %d", source, errno);
    return ERR_READ;
  }
  if (!S_ISREG(st.st_mode)) {
    if (check_type && !S_ISDIR(st.st_mode)) {
      LOG("rename_file: path present, but not a file: %s, err: %d", source, errno);
      return ERR_FILE_OPERATION;
    }
    LOG("rename_file: proceeding to rename the directory");
  }

  if (access(destination, F_OK) == 0 && ensure_remove(destination) != 0) {
    LOG("rename_file: destination file exists and could not be removed: %s", destination);
    return ERR_WRITE;
  }
  if (rename(source, destination) != 0) {
    LOG("rename_file: failed to rename file - src: %s, dst:%s, err: %d", source, destination,
        errno);
    return ERR_WRITE;
  }
  return OK;
}

int move_entry(const char* source, char* destination) {
  int rv = ensure_parent_dir(destination);
  if (rv != OK) return rv;
  struct stat st;
  if (lstat(source, &st) != 0) {
    LOG("move_entry: failed to read file status info: %s, err: %d", source, errno);
    return ERR_READ;
  }
  // rename() replaces a file by a file and a directory by an empty one; what
  // stands in the way of another type goes first (a directory only when
  // empty: a rollback has emptied it already).
  if (lstat(destination, &st) == 0) {
    int removed = S_ISDIR(st.st_mode) ? rmdir(destination) : ensure_remove(destination);
    if (removed != 0) {
      LOG("move_entry: destination exists and could not be removed: %s, err: %d", destination,
          errno);
      return ERR_WRITE;
    }
  }
  if (rename(source, destination) != 0) {
    LOG("move_entry: failed to rename - src: %s, dst: %s, err: %d", source, destination, errno);
    return ERR_WRITE;
  }
  return OK;
}
