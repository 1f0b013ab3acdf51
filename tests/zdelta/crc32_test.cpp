// SPDX-License-Identifier: MIT
#include "zdelta/crc32.h"

#include <bzlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

const unsigned char* Data(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(Crc32Bzip2, CheckValueAndEmptyInput) {
  EXPECT_EQ(crc32_bzip2(Data("123456789"), 9), 0xFC891918u);
  EXPECT_EQ(crc32_bzip2(nullptr, 0), 0u);
}

// bzip2 stores the CRC of a block's uncompressed bytes right after the first
// block's magic, at byte offset 10 of the stream: an independent reference
// for every length, including those that end in a partial group of eight.
uint32_t FirstBlockCrcFromBzip2(const std::string& data) {
  std::vector<char> compressed(data.size() + data.size() / 100 + 1024);
  unsigned int length = static_cast<unsigned int>(compressed.size());
  int rv = BZ2_bzBuffToBuffCompress(compressed.data(), &length, const_cast<char*>(data.data()),
                                    static_cast<unsigned int>(data.size()), 9, 0, 0);
  EXPECT_EQ(rv, BZ_OK);
  EXPECT_EQ(memcmp(compressed.data() + 4, "\x31\x41\x59\x26\x53\x59", 6), 0);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(compressed.data()) + 10;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TEST(Crc32Bzip2, MatchesBzip2BlockCrcForManyLengthsAndAlignments) {
  std::string pool(70000 + 8, '\0');
  uint32_t x = 12345;
  for (char& c : pool) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  for (size_t length : {1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 4097, 70000}) {
    for (size_t offset : {0, 1, 3, 7}) {
      EXPECT_EQ(crc32_bzip2(Data(pool) + offset, length),
                FirstBlockCrcFromBzip2(pool.substr(offset, length)))
          << "length " << length << " offset " << offset;
    }
  }
}

}  // namespace
