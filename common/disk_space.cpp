// SPDX-License-Identifier: MIT
#include "common/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "common/errors.h"
#include "common/update_log.h"

namespace {

// The floor of the reserve: 64 MiB (64 << 20 bytes).
constexpr uint64_t kMinimumReserve = uint64_t{64} << 20;

// Fills `space` from fstatvfs: f_bavail counts blocks left to an unprivileged writer and f_frsize
// is the block unit. Returns -1 for a non-regular file or a failed call.
int FileSystemSpace(int fd, DiskSpace* space) {
  // A pipe or a device has no file system to fill.
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  struct statvfs figures;
  if (fstatvfs(fd, &figures) != 0) return -1;
  space->free = uint64_t{figures.f_bavail} * figures.f_frsize;
  space->total = uint64_t{figures.f_blocks} * figures.f_frsize;
  return 0;
}

DiskSpaceSource g_source = FileSystemSpace;

}  // namespace

uint64_t disk_reserve(const DiskSpace& space) {
  // Example: a 10 GiB file system gives total/100 = 107374182 bytes (about 102 MiB), above the
  // floor; a 4 GiB one gives about 41 MiB, so 64 MiB applies.
  return std::max(kMinimumReserve, space.total / 100);
}

int check_disk_space(int fd, const char* path, uint64_t needed) {
  DiskSpace space;
  // No figures means no refusal.
  if (g_source(fd, &space) != 0) return OK;
  uint64_t reserve = disk_reserve(space);
  // Compared without a sum that could wrap: needed + reserve <= free.
  if (space.free >= reserve && needed <= space.free - reserve) return OK;
  LOG("not enough disk space: %s, needed: %llu, free: %llu, reserve: %llu", path,
      static_cast<unsigned long long>(needed), static_cast<unsigned long long>(space.free),
      static_cast<unsigned long long>(reserve));
  return ERR_WRITE;
}

DiskSpaceSource set_disk_space_source(DiskSpaceSource source) {
  DiskSpaceSource previous = g_source;
  g_source = source ? source : FileSystemSpace;
  return previous;
}
