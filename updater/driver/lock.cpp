// SPDX-License-Identifier: MIT
#include "updater/driver/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/raii.h"

namespace {

constexpr int kPollMilliseconds = 50;
constexpr char kRootLockDirectory[] = "/run/zav-updater";

// Ours alone: owned by the effective user, and nobody else may read,
// write or enter it.
bool OnlyOurs(int fd, mode_t kind) {
  struct stat status;
  return fstat(fd, &status) == 0 && (status.st_mode & S_IFMT) == kind &&
         status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// The lock directory, made when missing; none when it is not ours alone
// (a link, someone else's, open to others) or cannot be made.
UniqueFd OpenLockDirectory() {
  std::string path = LockDirectoryOfThisUser();
  if (path.empty()) return UniqueFd();
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || !OnlyOurs(fd.get(), S_IFDIR)) return UniqueFd();
  return fd;
}

// The lock file of the directory open on `dir_fd`; none when it cannot be
// had as a regular file of ours alone.
UniqueFd OpenLockFile(int dir_fd) {
  UniqueFd lock_dir = OpenLockDirectory();
  struct stat status;
  if (!lock_dir || fstat(dir_fd, &status) != 0) return UniqueFd();
  std::string name = std::to_string(status.st_dev) + "-" + std::to_string(status.st_ino) + ".lock";
  UniqueFd fd(openat(lock_dir.get(), name.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd || !OnlyOurs(fd.get(), S_IFREG)) return UniqueFd();
  return fd;
}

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

std::string LockDirectoryOfThisUser() {
  if (geteuid() == 0) return kRootLockDirectory;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return {};
  return std::string(runtime) + "/zav-updater";
}

bool InstallationLock::Lock(const char* dir, int wait_ms) {
  for (int waited = 0;; waited += kPollMilliseconds) {
    std::string opened;
    UniqueFd fd = OpenLockTarget(dir, &opened);
    // Nothing there to lock is nothing to protect: the steps that need the
    // directory fail on their own.
    if (!fd) return true;
    UniqueFd lock_file = OpenLockFile(fd.get());
    const int locked = lock_file ? lock_file.get() : fd.get();
    if (flock(locked, LOCK_EX | LOCK_NB) == 0) {
      if (StillAt(fd.get(), opened)) {
        held_ = lock_file ? std::move(lock_file) : std::move(fd);
        return true;
      }
    } else if (errno != EWOULDBLOCK) {
      return true;  // a file system without locks
    }
    if (waited >= wait_ms) return false;
    usleep(kPollMilliseconds * 1000);
  }
}
