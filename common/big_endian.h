// SPDX-License-Identifier: MIT
// Big-endian integers, the byte order of both our file formats (KAB
// archives and ZDELTA10 patches), read from and written to bytes in memory
// and stdio streams.
#pragma once

#include <cstdint>
#include <cstdio>

namespace big_endian {

inline uint32_t GetU32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void PutU32(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

// True when four bytes were read.
inline bool ReadU32(FILE* fp, uint32_t* value) {
  unsigned char bytes[4];
  if (fread(bytes, 1, 4, fp) != 4) return false;
  *value = GetU32(bytes);
  return true;
}

// True when all four bytes were written.
inline bool WriteU32(FILE* fp, uint32_t value) {
  unsigned char bytes[4];
  PutU32(bytes, value);
  return fwrite(bytes, 1, 4, fp) == 4;
}

// True when all eight bytes were written.
inline bool WriteU64(FILE* fp, uint64_t value) {
  return WriteU32(fp, static_cast<uint32_t>(value >> 32)) &&
         WriteU32(fp, static_cast<uint32_t>(value));
}

}  // namespace big_endian
