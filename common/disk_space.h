// SPDX-License-Identifier: MIT
// Free space on the file system that a file being written lives on, and the
// reserve the updater leaves there: an update (or a hostile archive) must
// not fill the disk of the installation.
#pragma once

#include <cstdint>

struct DiskSpace {
  uint64_t free = 0;   // bytes an unprivileged writer could still use
  uint64_t total = 0;  // size of the file system
};

// What the updater leaves free: 64 MiB, or 1% of the file system when that
// is more.
uint64_t disk_reserve(const DiskSpace& space);

// OK when writing `needed` more bytes to the file system of `fd` leaves at
// least the reserve free (also when the figures cannot be had: the write
// itself will then tell, and for a descriptor that is not a regular file).
// Otherwise ERR_WRITE after the log line
// "not enough disk space: <path>, needed: N, free: N, reserve: N".
[[nodiscard]] int check_disk_space(int fd, const char* path, uint64_t needed);

// Where the figures come from: fstatvfs of the descriptor. Tests replace the
// source to stage a nearly full file system; the call returns the previous
// one, and null puts the real one back.
using DiskSpaceSource = int (*)(int fd, DiskSpace* space);
DiskSpaceSource set_disk_space_source(DiskSpaceSource source);
