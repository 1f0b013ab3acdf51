// SPDX-License-Identifier: MIT
// Big-endian numbers as the test builders write and read them; both file
// formats (KAB archives and ZDELTA10 patches) store every number this way.
#pragma once

#include <cstdint>
#include <string>

namespace test_formats {

inline std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string Be64(uint64_t v) {
  return Be32(static_cast<uint32_t>(v >> 32)) + Be32(static_cast<uint32_t>(v));
}

// The big-endian number in the four bytes at `p`.
inline uint32_t Be32At(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace test_formats
