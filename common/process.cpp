// SPDX-License-Identifier: MIT
#include "common/process.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

UniqueFd OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  // A failed syscall returns -1, which UniqueFd holds as empty.
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
  static_cast<void>(pid);
  errno = ENOSYS;
  return UniqueFd();
#endif
}

pid_t WaitForChild(pid_t pid, int* status) {
  pid_t rv;
  // Only EINTR restarts the wait; any other error or a reaped pid ends it.
  while ((rv = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  return rv;
}
