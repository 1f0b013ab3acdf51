// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"
#include "common/raii.h"
#include "common/update_log.h"
#include "updater/fileops.h"

namespace {

constexpr size_t kCopyBufferSize = 32768;

// FIFOs, sockets and device nodes are run-time artefacts of the
// application, and opening a FIFO would block the update for ever.
bool IsSpecialFile(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

// Writes all `length` bytes, continuing after short writes. False when a
// write takes nothing.
bool WriteAll(const char* data, size_t length, FILE* file) {
  while (length > 0) {
    size_t written = fwrite(data, 1, length, file);
    if (written == 0) return false;
    data += written;
    length -= written;
  }
  return true;
}

// Copies the rest of `source` into `destination` through `buffer`.
int CopyContents(FILE* source, const char* path, FILE* destination, const char* destination_path,
                 char* buffer) {
  while (!feof(source)) {
    size_t read = fread(buffer, 1, kCopyBufferSize, source);
    if (ferror(source)) {
      LOG("ensure_copy: failed to read the file: %s, err: %d", path, errno);
      return ERR_READ;
    }
    if (!WriteAll(buffer, read, destination)) {
      LOG("ensure_copy: failed to write the file: %s, err: %d", destination_path, errno);
      return ERR_WRITE;
    }
  }
  return OK;
}

bool IsSkipPath(const char* path, SkipPaths skip_paths) {
  if (!skip_paths) return false;
  for (int i = 0; i < kSkipPathCount; ++i) {
    if (skip_paths[i][0] != '\0' && !strcasecmp(path, skip_paths[i])) return true;
  }
  return false;
}

// Joins `directory` and `name`; false when the result would be cut, since a
// cut path names another file (or the directory itself, recursing for ever).
bool JoinPath(char (&out)[kPathBufferSize], const char* directory, const char* name) {
  if (snprintf(out, sizeof(out), "%s/%s", directory, name) < static_cast<int>(sizeof(out))) {
    return true;
  }
  LOG("ensure_copy_recursive: path too long: %s/%s", directory, name);
  return false;
}

// The mode the copy gets. The copy belongs to the updater, so a set-id bit
// is kept only on a file that already belongs to the updater's user: anyone
// else's set-uid program would come out as one of ours.
mode_t CopiedMode(const struct stat& source) {
  if (source.st_uid == geteuid()) return source.st_mode;
  return source.st_mode & ~static_cast<mode_t>(S_ISUID | S_ISGID);
}

// Opens `name` in `dir_fd` (what `path` names) without following a link and
// checks that it is still the entry `examined` describes: an entry swapped
// since (for a link or a hard link to a file the user may not read) must
// not reach the copy. `flags` adds O_DIRECTORY for a directory.
UniqueFd OpenExamined(int dir_fd, const char* name, const struct stat& examined, int flags) {
  UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags));
  if (!fd) return fd;
  struct stat opened;
  if (fstat(fd.get(), &opened) != 0) return UniqueFd();
  if (opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino) {
    errno = ESTALE;
    return UniqueFd();
  }
  return fd;
}

int CopyEntryAt(int dir_fd, const char* name, const char* path, const char* destination,
                SkipPaths skip_paths);

// Recreates the link `name` in `dir_fd` (at `path`) at `destination`.
int CopyLinkAt(int dir_fd, const char* name, const char* path, const char* destination) {
  char target[kPathBufferSize + 1] = {};
  if (readlinkat(dir_fd, name, target, kPathBufferSize) < 0) {
    LOG("ensure_copy_symlink: failed to read the link: %s, err: %d", path, errno);
    return ERR_READ;
  }
  if (symlink(target, destination) != 0) {
    LOG("ensure_copy_symlink: failed to create the new link: %s, target: %s err: %d", destination,
        target, errno);
    return ERR_READ;
  }
  return OK;
}

// Copies every entry of the open directory `dir` at `path` into
// `destination`; the first failure ends the walk with its result.
int CopyEntries(DIR* dir, const char* path, const char* destination, SkipPaths skip_paths) {
  while (true) {
    // readdir ends a failed read like the listing's end: only errno tells,
    // and a copy that silently lacks entries must not pass for a whole one.
    errno = 0;
    dirent* entry = readdir(dir);
    if (!entry) {
      if (errno == 0) return OK;
      LOG("ensure_copy_recursive: failed to read the directory: %s, err: %d", path, errno);
      return ERR_READ;
    }
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    char child_source[kPathBufferSize];
    if (!JoinPath(child_source, path, entry->d_name)) return ERR_READ;
    if (IsSkipPath(child_source, skip_paths)) continue;
    char child_destination[kPathBufferSize];
    if (!JoinPath(child_destination, destination, entry->d_name)) return ERR_WRITE;
    int rv = CopyEntryAt(dirfd(dir), entry->d_name, child_source, child_destination, skip_paths);
    if (rv != OK) return rv;
  }
}

// Copies the directory `name` in `dir_fd` (at `path`, examined as `st`).
// Its entries are reached through its descriptor, so a directory above them
// swapped for a link while the copy runs leads nowhere else.
int CopyDirectoryAt(int dir_fd, const char* name, const struct stat& st, const char* path,
                    const char* destination, SkipPaths skip_paths) {
  int rv = mkdir(destination, st.st_mode);
  if (rv != 0 && errno != EEXIST) {
    LOG("ensure_copy_recursive: could not create destination directory: %s, rv: %d, err: %d",
        destination, rv, errno);
    return ERR_WRITE;
  }
  UniqueFd fd = OpenExamined(dir_fd, name, st, O_DIRECTORY);
  UniqueDir dir(fd ? fdopendir(fd.get()) : nullptr);
  if (!dir) {
    LOG("ensure_copy_recursive: path is not a directory: %s, rv: %d, err: %d", path, rv, errno);
    return ERR_READ;
  }
  fd.release();
  return CopyEntries(dir.get(), path, destination, skip_paths);
}

// Copies the regular file `name` in `dir_fd` (at `path`, examined as `st`).
int CopyFileAt(int dir_fd, const char* name, const struct stat& st, const char* path,
               const char* destination) {
  UniqueFd fd = OpenExamined(dir_fd, name, st, 0);
  // Cleared again: it only kept a FIFO swapped in from blocking the open.
  UniqueFile source(fd && fcntl(fd.get(), F_SETFL, 0) == 0 ? fdopen(fd.get(), "rb") : nullptr);
  if (!source) {
    LOG("ensure_copy: failed to open the file for reading: %s, err: %d", path, errno);
    return ERR_READ;
  }
  fd.release();
  mode_t mode = CopiedMode(st);
  UniqueFile target(ensure_open(destination, "wb", mode));
  if (!target) {
    LOG("ensure_copy: failed to open the file for writing: %s, err: %d", destination, errno);
    return ERR_WRITE;
  }
  UniqueMalloc<char> buffer(static_cast<char*>(malloc(kCopyBufferSize)));
  if (!buffer) return ERR_UPDATER_MEMORY;

  int rv = CopyContents(source.get(), path, target.get(), destination, buffer.get());
  if (rv != OK) return rv;

  // Buffered data reaches the disk only now; a full disk must not pass for
  // a finished copy.
  if (fclose(target.release()) != 0) {
    LOG("ensure_copy: failed to write the file: %s, err: %d", destination, errno);
    return ERR_WRITE;
  }
  // Last: a write by an ordinary user clears the set-id bits again.
  return chmod(destination, mode);
}

// Copies the entry `name` of `dir_fd` (at `path`): a link as a link, a
// directory with everything in it, a regular file with its contents.
int CopyEntryAt(int dir_fd, const char* name, const char* path, const char* destination,
                SkipPaths skip_paths) {
  struct stat st;
  int rv = fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW);
  if (rv != 0) {
    LOG("ensure_copy_recursive: path doesn't exist: %s, rv: %d, err: %d", path, rv, errno);
    return ERR_READ;
  }
  if (S_ISLNK(st.st_mode)) return CopyLinkAt(dir_fd, name, path, destination);
  if (S_ISDIR(st.st_mode)) return CopyDirectoryAt(dir_fd, name, st, path, destination, skip_paths);
  if (IsSpecialFile(st.st_mode)) {
    LOG("ensure_copy: skipping special file: %s", path);
    return OK;
  }
  return CopyFileAt(dir_fd, name, st, path, destination);
}

}  // namespace

int ensure_copy_symlink(const char* path, const char* destination) {
  return CopyLinkAt(AT_FDCWD, path, path, destination);
}

int ensure_copy(const char* path, const char* destination) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    LOG("ensure_copy: failed to read file status info: %s, err: %d", path, errno);
    return ERR_READ;
  }
  if (S_ISLNK(st.st_mode)) return ensure_copy_symlink(path, destination);
  if (IsSpecialFile(st.st_mode)) {
    LOG("ensure_copy: skipping special file: %s", path);
    return OK;
  }
  return CopyFileAt(AT_FDCWD, path, st, path, destination);
}

int ensure_copy_recursive(const char* path, const char* destination, SkipPaths skip_paths) {
  return CopyEntryAt(AT_FDCWD, path, path, destination, skip_paths);
}
