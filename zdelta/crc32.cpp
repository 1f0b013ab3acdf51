// SPDX-License-Identifier: MIT
#include "zdelta/crc32.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/errors.h"
#include "common/raii.h"
#include "zdelta/positioned_reader.h"

namespace {

// The polynomial in its most-significant-bit-first form, which is why the register shifts left and
// tests bit 31.
constexpr uint32_t kPolynomial = 0x04C11DB7;

// tables[0][b] is the register change for byte b; tables[k][b] the change
// for byte b followed by k zero bytes. With eight of them eight input bytes
// are folded in at once ("slicing by 8"), which gives the same result as
// the byte-at-a-time loop.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    // The byte goes into the top of the register and is shifted out bit by bit, folding in the
    // polynomial whenever bit 31 drops out.
    uint32_t r = b << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ kPolynomial : r << 1;
    tables[0][b] = r;
  }
  for (size_t k = 1; k < tables.size(); ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t prev = tables[k - 1][b];
      // Entry k-1 is pushed through one more zero byte: shift by eight and fold the byte that fell
      // out back in through tables[0].
      tables[k][b] = (prev << 8) ^ tables[0][prev >> 24];
    }
  }
  return tables;
}

constexpr Tables kTables = MakeTables();

uint32_t update_byte(uint32_t reg, unsigned char byte) {
  return (reg << 8) ^ kTables[0][(reg >> 24) ^ byte];
}

uint32_t update_eight(uint32_t reg, const unsigned char* p) {
  // The first four bytes meet the register, high byte first because the CRC is not reflected; the
  // last four meet only zeros, so they index the tables directly. p[0] is followed by seven more
  // bytes and uses tables[7]; p[7] uses tables[0].
  uint32_t high = reg ^ ((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
                         uint32_t{p[3]});
  return kTables[7][high >> 24] ^ kTables[6][(high >> 16) & 0xFF] ^ kTables[5][(high >> 8) & 0xFF] ^
         kTables[4][high & 0xFF] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
         kTables[0][p[7]];
}

}  // namespace

uint32_t crc32_bzip2(const unsigned char* data, size_t length) {
  return crc32_bzip2_update(0, data, length);
}

uint32_t crc32_bzip2_update(uint32_t crc, const unsigned char* data, size_t length) {
  // Complementing on the way in and out gives the 0xFFFFFFFF start for crc 0, and lets a returned
  // value be passed back in to continue.
  uint32_t reg = ~crc;
  size_t i = 0;
  // Eight bytes at a time while eight remain, then the rest singly: 19 bytes are two blocks and
  // three single bytes.
  for (; i + 8 <= length; i += 8) reg = update_eight(reg, data + i);
  for (; i < length; ++i) reg = update_byte(reg, data[i]);
  return ~reg;
}

int crc32_bzip2_file(int fd, uint64_t length, uint32_t* crc) {
  constexpr size_t kBufferSize = 1 << 20;
  UniqueMalloc<unsigned char> buffer(
      static_cast<unsigned char*>(malloc(std::clamp<uint64_t>(length, 1, kBufferSize))));
  if (!buffer) return ERR_UPDATER_MEMORY;
  uint32_t value = 0;
  for (uint64_t done = 0; done < length;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, length - done));
    ssize_t got = pread_full(fd, buffer.get(), want, done);
    if (got < 0) return ERR_READ;
    if (static_cast<size_t>(got) != want) {
      // A file shorter than `length` clears errno, so the caller can tell it from a failed read.
      errno = 0;
      return ERR_READ;
    }
    value = crc32_bzip2_update(value, buffer.get(), want);
    done += want;
  }
  *crc = value;
  return OK;
}
