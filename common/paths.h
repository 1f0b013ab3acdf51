// SPDX-License-Identifier: MIT
// Every path the updater builds is formatted into a buffer of this size,
// terminator included; a longer result is cut without notice.
#pragma once

#include <cstddef>

#include "common/install_layout.h"

constexpr std::size_t kPathBufferSize = 1024;

// True for a path relative to the installation that names the store of its
// previous version (install_layout::kPreviousStoreName), which updates, tree
// walks and staged copies leave alone, or something inside it ("." and
// empty components ignored).
inline bool IsInPreviousStore(const char* relative_path) {
  const char* name = relative_path;
  while (*name == '/' || (name[0] == '.' && (name[1] == '/' || name[1] == '\0'))) {
    name += name[0] == '.' ? 1 : 0;
    while (*name == '/') ++name;
    if (*name == '\0') return false;
  }
  constexpr std::string_view kStore = install_layout::kPreviousStoreName;
  constexpr std::size_t kLength = kStore.size();
  for (std::size_t i = 0; i < kLength; ++i) {
    if (name[i] != kStore[i]) return false;
  }
  return name[kLength] == '\0' || name[kLength] == '/';
}
