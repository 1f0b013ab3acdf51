// SPDX-License-Identifier: MIT
// Waiting for other processes: what the driver, its health check and the
// tools share.
#pragma once

#include <sys/types.h>

#include "common/raii.h"

// A descriptor that becomes readable when process `pid` ends (pidfd_open),
// or an empty one with errno set (ESRCH: no such process; ENOSYS: the
// system has no pidfd_open).
UniqueFd OpenPidFd(pid_t pid);

// waitpid(pid, status, 0), retried when a signal interrupts it. `status`
// may be null. The pid, or -1 with errno set (ECHILD: not our child).
pid_t WaitForChild(pid_t pid, int* status);
