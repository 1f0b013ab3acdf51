// SPDX-License-Identifier: MIT
#include "zdelta/crc32.h"

#include <bzlib.h>
#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/raii.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"
#include "tests/support/zdelta_builder.h"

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

// Pieces fed in turn give the CRC of the whole, wherever the cuts fall.
TEST(Crc32Bzip2, UpdateOverPiecesMatchesWhole) {
  const std::string data = "The quick brown fox jumps over the lazy dog, twice over.";
  const uint32_t whole = crc32_bzip2(Data(data), data.size());
  for (size_t cut : {size_t{0}, size_t{1}, size_t{8}, size_t{13}, data.size()}) {
    uint32_t crc = crc32_bzip2_update(0, Data(data), cut);
    crc = crc32_bzip2_update(crc, Data(data) + cut, data.size() - cut);
    EXPECT_EQ(crc, whole) << cut;
  }
}

// A file longer than the read buffer, against the bitwise reference; a
// file shorter than the length asked for is a read error.
TEST(Crc32Bzip2, OfFileMatchesReferenceAndRefusesShortFile) {
  testing_support::TempDir dir;
  std::string data((3 << 19) + 5, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 11));
  testing_support::WriteFile(dir / "f", data);
  UniqueFd fd(open((dir / "f").c_str(), O_RDONLY));
  uint32_t crc = 0;
  ASSERT_EQ(crc32_bzip2_file(fd.get(), data.size(), &crc), OK);
  EXPECT_EQ(crc, test_formats::ReferenceCrc(data));
  ASSERT_EQ(crc32_bzip2_file(fd.get(), 0, &crc), OK);
  EXPECT_EQ(crc, 0u);
  EXPECT_EQ(crc32_bzip2_file(fd.get(), data.size() + 1, &crc), ERR_READ);
}

}  // namespace
