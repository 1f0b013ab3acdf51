// SPDX-License-Identifier: MIT
#include "common/dir_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Checks an opened file: a regular one (and, when `expected` is given, that
// very file), with O_NONBLOCK cleared again. False with errno set.
bool AcceptRegular(int fd, const struct stat* expected, bool single_link) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (expected && !SameFile(status, *expected)) {
    errno = ESTALE;
    return false;
  }
  if (single_link && status.st_nlink != 1) {
    errno = EMLINK;
    return false;
  }
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Keeps `fd` when `accepted`, else closes it without losing errno.
UniqueFd KeepIf(UniqueFd fd, bool accepted) {
  if (accepted) return fd;
  int error = errno;
  fd.reset();
  errno = error;
  return UniqueFd();
}

}  // namespace

UniqueFd OpenDirectory(const char* path) {
  return UniqueFd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool SyncDirectory(const char* path) {
  UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && fsync(fd.get()) == 0;
}

UniqueFd CreateFreshFile(int dir_fd, const char* name, mode_t mode) {
  if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return UniqueFd();
  return UniqueFd(openat(dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

UniqueFd OpenForAppend(int dir_fd, const char* name, mode_t mode) {
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader.
  UniqueFd fd(openat(dir_fd, name,
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return fd;
  bool accepted = AcceptRegular(fd.get(), nullptr, true);
  return KeepIf(std::move(fd), accepted);
}

UniqueFd OpenForReading(int dir_fd, const char* name, const struct stat* expected) {
  UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fd;
  bool accepted = AcceptRegular(fd.get(), expected, false);
  return KeepIf(std::move(fd), accepted);
}
