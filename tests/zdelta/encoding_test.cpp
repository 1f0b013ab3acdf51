// SPDX-License-Identifier: MIT
// The encoding half of the patch library against the byte layout of the
// format note, written out by hand: big-endian fields at fixed offsets, a
// negative seek in two's complement, and the tag whatever the struct holds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/errors.h"
#include "zdelta/zdelta10.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Each field takes four bytes after the eight-byte tag, most significant byte first. For example,
// 0x01020304 becomes 01 02 03 04 and control_length 24 becomes 00 00 00 18.
TEST(PatchEncodingTest, HeaderFieldsAreBigEndianAfterTheTag) {
  PatchHeader header{};
  memcpy(header.tag, "XXXXXXXX", 8);  // ignored: the tag is always written
  header.source_length = 0x01020304;
  header.source_crc32 = 0xA1B2C3D4;
  header.new_length = 0x00000500;
  header.control_length = 24;
  header.diff_length = 0x10;
  header.extra_length = 0xFFFFFFFF;
  // The buffer is kPatchHeaderSize long and is compared with 32 expected bytes, so that size must
  // be 32.
  Bytes bytes(kPatchHeaderSize);
  encode_patch_header(header, bytes.data());
  const Bytes want = {'Z',  'D',  'E',  'L',  'T',  'A',  '1',  '0',  0x01, 0x02, 0x03,
                      0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
                      0x00, 0x18, 0x00, 0x00, 0x00, 0x10, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(bytes, want);
}

TEST(PatchEncodingTest, EncodedHeaderParsesBackToTheSameFields) {
  PatchHeader header{};
  header.source_length = 7;
  header.source_crc32 = 0xDEADBEEF;
  header.new_length = 9;
  header.control_length = 12;
  header.diff_length = 3;
  header.extra_length = 6;
  unsigned char bytes[kPatchHeaderSize];
  encode_patch_header(header, bytes);
  PatchHeader parsed{};
  // The length passed is the header plus the 12, 3 and 6 bytes of the three blocks, which agrees
  // with the header's own block lengths.
  ASSERT_EQ(parse_patch_header(bytes, kPatchHeaderSize + 12 + 3 + 6, &parsed), OK);
  EXPECT_EQ(memcmp(parsed.tag, "ZDELTA10", 8), 0);
  EXPECT_EQ(parsed.source_length, 7u);
  EXPECT_EQ(parsed.source_crc32, 0xDEADBEEFu);
  EXPECT_EQ(parsed.new_length, 9u);
  EXPECT_EQ(parsed.control_length, 12u);
  EXPECT_EQ(parsed.diff_length, 3u);
  EXPECT_EQ(parsed.extra_length, 6u);
}

TEST(PatchEncodingTest, TriplesRoundTripWithTheirSeekSign) {
  struct Case {
    ControlTriple triple;
    Bytes bytes;
  };
  // The cases cover all zeros and a seek of -1 as FF FF FF FF. They also cover both seek extremes,
  // 80 00 00 00 and 7F FF FF FF, and counts at the unsigned maximum and at the top bit alone.
  const Case cases[] = {
      {{0, 0, 0}, Bytes(12, 0)},
      {{0x0A0B0C0D, 1, -1}, {0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{0xFFFFFFFF, 0x80000000, INT32_MIN}, {0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0x80, 0, 0, 0}},
      {{5, 6, INT32_MAX}, {0, 0, 0, 5, 0, 0, 0, 6, 0x7F, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    // The seek value shows which case failed.
    SCOPED_TRACE(c.triple.source_seek);
    Bytes bytes(kControlTripleSize);
    encode_control_triple(c.triple, bytes.data());
    EXPECT_EQ(bytes, c.bytes);
    // Decoding starts from the expected bytes, not from the encoder's output, so each direction is
    // checked against the table on its own.
    const ControlTriple back = decode_control_triple(c.bytes.data());
    EXPECT_EQ(back.diff_count, c.triple.diff_count);
    EXPECT_EQ(back.extra_count, c.triple.extra_count);
    EXPECT_EQ(back.source_seek, c.triple.source_seek);
  }
}

}  // namespace
