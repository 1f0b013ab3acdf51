// SPDX-License-Identifier: MIT
#include "updater/driver/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/raii.h"

namespace {

constexpr int kPollMilliseconds = 50;

// Opens `dir`, or its parent when it does not exist.
UniqueFd OpenLockTarget(const char* dir, std::string* opened) {
  *opened = dir;
  UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd || errno != ENOENT) return fd;
  size_t slash = opened->find_last_of('/');
  *opened = slash == std::string::npos ? "." : slash == 0 ? "/" : opened->substr(0, slash);
  return UniqueFd(open(opened->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool StillAt(int fd, const std::string& path) {
  struct stat held, now;
  return fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

}  // namespace

bool InstallationLock::Lock(const char* dir, int wait_ms) {
  for (int waited = 0;; waited += kPollMilliseconds) {
    std::string opened;
    UniqueFd fd = OpenLockTarget(dir, &opened);
    // Nothing there to lock is nothing to protect: the steps that need the
    // directory fail on their own.
    if (!fd) return true;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      if (StillAt(fd.get(), opened)) {
        held_ = std::move(fd);
        return true;
      }
    } else if (errno != EWOULDBLOCK) {
      return true;  // a file system without locks
    }
    if (waited >= wait_ms) return false;
    usleep(kPollMilliseconds * 1000);
  }
}
