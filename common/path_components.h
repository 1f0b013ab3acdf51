// SPDX-License-Identifier: MIT
// Splitting a '/'-separated path into its names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The components of `path` in order, empty and "." components left out
// ("/a//./b/" gives "a", "b"). ".." is kept: judging it is the caller's.
inline std::vector<std::string> PathComponents(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!name.empty() && name != ".") parts.emplace_back(name);
  }
  return parts;
}
