// SPDX-License-Identifier: MIT
// One updater at a time per installation: an exclusive advisory lock
// (flock) on a lock file that only the updater's own user can open, one per
// installation directory (named by its device and inode) in a directory
// only that user may write: /run/zav-updater for root, else
// $XDG_RUNTIME_DIR/zav-updater. Nobody else can open it, so nobody else can
// hold it. The kernel releases it when its holder ends, however it ends, so
// a crash never leaves a stale lock, and the descriptor is closed on exec,
// so a relaunched application does not inherit it. Where no such directory
// can be had, the installation's directory itself is locked.
#pragma once

#include <string>

#include "common/raii.h"

// How long a second updater waits for the first before giving up.
constexpr int kLockWaitMilliseconds = 5000;

// The directory of this user's lock files, or empty when there is none.
std::string LockDirectoryOfThisUser();

class InstallationLock {
 public:
  // Locks the directory `dir`, or its parent while `dir` is missing (as
  // after an interrupted directory swap), waiting up to `wait_ms`. A
  // directory that was moved away while we waited (a replace) is let go and
  // the one now at the path is locked instead. The lock is held until the
  // object goes, Unlock, or the process ends or executes another program.
  // False only when another process held the lock for the whole wait (a
  // directory that cannot be opened or locked at all is let be).
  [[nodiscard]] bool Lock(const char* dir, int wait_ms);

  // Lets go of the lock early: for work that other updaters (a rollback, a
  // confirmation) must be free to do while this one waits.
  void Unlock() { held_.reset(); }

 private:
  // The lock file's (or, where there is none, the locked directory's)
  // descriptor, kept open while the lock is held.
  UniqueFd held_;
};
