// SPDX-License-Identifier: MIT
// Files in a directory that a less privileged user may write, such as the
// update directory: opened relative to a descriptor of the directory and
// never through a link, so that a link planted there (before the run or
// while it runs) fails the open instead of redirecting a write or a read.
#pragma once

#include <sys/stat.h>

#include "common/raii.h"

// Opens the directory at `path` (links in the path are followed: the path
// itself is the caller's trust). Invalid after setting errno on failure.
[[nodiscard]] UniqueFd OpenDirectory(const char* path);

// Flushes the directory at `path` (fsync), so that the names created,
// renamed or removed in it last through a power loss. False on failure.
[[nodiscard]] bool SyncDirectory(const char* path);

// Removes `name` from `dir_fd` if present and creates it anew, exclusively,
// with `mode` (as the umask allows), open for reading and writing. Whatever
// appears at the name between the removal and the creation (a link raced
// in) makes it fail with EEXIST. Invalid after setting errno on failure.
[[nodiscard]] UniqueFd CreateFreshFile(int dir_fd, const char* name, mode_t mode);

// Opens `name` in `dir_fd` for appending, creating it with `mode` when
// missing. Only a regular file with a single link is accepted: a link
// (ELOOP), a hard link to a file elsewhere (EMLINK), a FIFO (ENXIO without a
// reader, never waiting for one) or device (EINVAL) is refused. Invalid
// after setting errno on failure.
[[nodiscard]] UniqueFd OpenForAppend(int dir_fd, const char* name, mode_t mode);

// Opens `name` in `dir_fd` for reading without following a link; when
// `expected` is given, the file must be that one (same device and inode),
// else ESTALE. Only a regular file is accepted. Invalid on failure.
[[nodiscard]] UniqueFd OpenForReading(int dir_fd, const char* name, const struct stat* expected);

// True when `a` and `b` describe the same file (device and inode).
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
