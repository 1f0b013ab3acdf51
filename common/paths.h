// SPDX-License-Identifier: MIT
// Every path the updater builds is formatted into a buffer of this size,
// terminator included; a longer result is cut without notice.
#pragma once

#include <cstddef>

constexpr std::size_t kPathBufferSize = 1024;

// The installation's store of its previous version (updater/previous/):
// updates, tree walks and staged copies leave it alone.
constexpr char kPreviousStoreName[] = ".zav-previous";

// True for a path relative to the installation that names the store or
// something inside it ("." and empty components ignored).
inline bool IsInPreviousStore(const char* relative_path) {
  const char* name = relative_path;
  while (*name == '/' || (name[0] == '.' && (name[1] == '/' || name[1] == '\0'))) {
    name += name[0] == '.' ? 1 : 0;
    while (*name == '/') ++name;
    if (*name == '\0') return false;
  }
  constexpr std::size_t kLength = sizeof(kPreviousStoreName) - 1;
  for (std::size_t i = 0; i < kLength; ++i) {
    if (name[i] != kPreviousStoreName[i]) return false;
  }
  return name[kLength] == '\0' || name[kLength] == '/';
}
