// SPDX-License-Identifier: MIT
// Run-coded diff blocks: what the encoder makes decodes back to the same
// bytes both whole and through the streamed reader, long zero stretches
// cost a few bytes, and a malformed block is refused by both decoders.
#include "zdelta/diff_runs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/raii.h"
#include "zdelta/positioned_reader.h"

namespace {

using Bytes = std::vector<unsigned char>;
using zdelta::DiffRunEncoder;

UniqueFile FileOf(const Bytes& bytes) {
  UniqueFile file(tmpfile());
  // An empty vector's data() may be null, which fwrite must not be given.
  if (!bytes.empty()) {
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
  }
  fflush(file.get());
  return file;
}

// Takes `length` bytes through a DiffRunReader over `encoded`, in pieces of
// at most `piece`, as the streamed applier does. The error the reader gave,
// ERR_PATCH_FORMAT when it was not at its end afterwards, or OK.
int ReadThrough(const Bytes& encoded, size_t length, size_t piece, Bytes* out) {
  UniqueFile file = FileOf(encoded);
  SequentialReader reader(fileno(file.get()), 0, encoded.size(), 1000);
  zdelta::DiffRunReader runs(&reader, encoded.size());
  out->clear();
  while (out->size() < length) {
    const unsigned char* bytes;
    size_t available;
    const size_t want = std::min(piece, length - out->size());
    if (const int rv = runs.Peek(want, &bytes, &available); rv != OK) return rv;
    EXPECT_GE(available, 1u);
    EXPECT_LE(available, want);
    out->insert(out->end(), bytes, bytes + available);
    runs.Skip(available);
  }
  return runs.AtEnd() ? OK : ERR_PATCH_FORMAT;
}

Bytes WithBytesAt(size_t size, std::initializer_list<std::pair<size_t, unsigned char>> set) {
  Bytes bytes(size, 0);
  for (auto [at, value] : set) bytes[at] = value;
  return bytes;
}

TEST(DiffRuns, EveryShapeDecodesBackWholeAndStreamed) {
  Bytes no_zeros(100000);
  for (size_t i = 0; i < no_zeros.size(); ++i)
    no_zeros[i] = static_cast<unsigned char>(i % 255 + 1);
  Bytes mixed(300000, 0);
  for (size_t i = 0; i < mixed.size(); i += (i % 7) * 13 + 1)
    mixed[i] = static_cast<unsigned char>(i);
  const struct {
    const char* what;
    Bytes diff;
  } cases[] = {
      {"empty", {}},
      {"zeros only", Bytes(3 << 20, 0)},
      {"no zeros, longer than one literal stretch", no_zeros},
      {"seven zeros inside literals", WithBytesAt(20, {{5, 1}, {13, 2}})},
      {"eight zeros inside literals", WithBytesAt(20, {{5, 1}, {14, 2}})},
      {"ends in literals", WithBytesAt(1000, {{999, 9}})},
      {"ends in zeros after literals", WithBytesAt(1000, {{0, 9}})},
      {"scattered", mixed},
  };
  for (const auto& c : cases) {
    const Bytes encoded = zdelta::EncodeDiffRuns(c.diff);
    EXPECT_EQ(zdelta::DiffRunsLength(c.diff), encoded.size()) << c.what;
    Bytes decoded;
    EXPECT_TRUE(zdelta::DecodeDiffRuns(encoded, c.diff.size(), &decoded)) << c.what;
    EXPECT_EQ(decoded, c.diff) << c.what;
    for (size_t piece : {size_t{1}, size_t{777}, size_t{1} << 20}) {
      EXPECT_EQ(ReadThrough(encoded, c.diff.size(), piece, &decoded), OK) << c.what;
      EXPECT_EQ(decoded, c.diff) << c.what << ", pieces of " << piece;
    }
  }
}

TEST(DiffRuns, LongZeroStretchesCostAFewBytes) {
  // A rebuild that changed a build id and a version string: megabytes of
  // unchanged bytes between them.
  const Bytes diff = WithBytesAt(8 << 20, {{900, 0x11}, {901, 0x22}, {5000000, 0x33}});
  EXPECT_LE(zdelta::EncodeDiffRuns(diff).size(), 16u);
  // Short gaps stay inside the literal bytes rather than opening runs.
  EXPECT_EQ(zdelta::EncodeDiffRuns(WithBytesAt(9, {{0, 1}, {8, 2}})),
            (Bytes{0, 9, 1, 0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(zdelta::EncodeDiffRuns(WithBytesAt(10, {{0, 1}, {9, 2}})), (Bytes{0, 1, 1, 8, 1, 2}));
  // 300 zeros: the count takes two bytes, low seven bits first.
  EXPECT_EQ(zdelta::EncodeDiffRuns(Bytes(300, 0)), (Bytes{0xAC, 0x02, 0}));
}

TEST(DiffRuns, MalformedBlocksAreRefused) {
  const struct {
    const char* what;
    Bytes encoded;
    size_t length;
  } cases[] = {
      {"count cut off", {0x80}, 1},
      {"literal count missing", {5}, 5},
      {"count of six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0}, 1},
      {"count above 32 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0}, 1},
      {"a run of nothing", {0, 0, 3, 0}, 3},
      {"literals past the block", {0, 4, 1, 2}, 4},
      {"decodes to more than the triples take", {6, 0}, 5},
      {"decodes to fewer than the triples take", {4, 0}, 5},
      {"bytes left after the last run", {5, 0, 0}, 5},
  };
  for (const auto& c : cases) {
    Bytes decoded;
    EXPECT_FALSE(zdelta::DecodeDiffRuns(c.encoded, c.length, &decoded)) << c.what;
    const int rv = ReadThrough(c.encoded, c.length, 4096, &decoded);
    EXPECT_EQ(rv, ERR_PATCH_FORMAT) << c.what;
  }
}

}  // namespace
