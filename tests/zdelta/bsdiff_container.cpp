// SPDX-License-Identifier: MIT
#include "tests/zdelta/bsdiff_container.h"

#include <bzlib.h>

#include <cstdint>
#include <limits>

#include "tests/support/zdelta_builder.h"

// The bsdiff container: "BSDIFF40", then three 64-bit numbers (compressed
// control length, compressed diff length, new file size), then three bzip2
// streams: control, diff, extra. Its numbers are sign-magnitude, little
// endian, the sign in the top bit of the last byte.
namespace {

using test_formats::ControlBytes;
using test_formats::MakeHeader;
using test_formats::ReferenceCrc;
using test_formats::Triple;

// This is the "BSDIFF40" magic followed by the three eight-byte numbers.
constexpr size_t kBsdiffHeaderSize = 32;

// Bytes are read from p[7] down to p[0], so p[0] is the lowest byte. The top bit is then taken off
// as the sign, so 05 00 00 00 00 00 00 80 reads as -5.
int64_t LoadSignMagnitude64(const unsigned char* p) {
  uint64_t magnitude = 0;
  for (int i = 7; i >= 0; --i) magnitude = (magnitude << 8) | p[i];
  bool negative = magnitude >> 63;
  magnitude &= ~(uint64_t{1} << 63);
  return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

// Appends decompressed bytes to out and succeeds only if the stream reaches its end. Input that
// runs out first, or any bzip2 error, gives false, possibly after some bytes were already
// appended.
bool Decompress(const std::string& compressed, std::string* out) {
  bz_stream stream = {};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return false;
  stream.next_in = const_cast<char*>(compressed.data());
  stream.avail_in = static_cast<unsigned int>(compressed.size());
  char buffer[65536];
  int rv;
  do {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    rv = BZ2_bzDecompress(&stream);
    out->append(buffer, sizeof buffer - stream.avail_out);
  } while (rv == BZ_OK && (stream.avail_in > 0 || stream.avail_out == 0));
  BZ2_bzDecompressEnd(&stream);
  return rv == BZ_STREAM_END;
}

// A ZDELTA10 triple holds unsigned 32-bit counts and a signed 32-bit seek, so these checks bound
// what can be carried over.
bool FitsUnsigned32(int64_t v) { return v >= 0 && v <= std::numeric_limits<uint32_t>::max(); }
bool FitsSigned32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

std::string ConvertBsdiffToZdelta(const std::string& container, const std::string& source,
                                  std::string* zdelta) {
  if (container.size() < kBsdiffHeaderSize || container.compare(0, 8, "BSDIFF40") != 0) {
    return "not a bsdiff container";
  }
  const auto* header = reinterpret_cast<const unsigned char*>(container.data());
  int64_t control_size = LoadSignMagnitude64(header + 8);
  int64_t diff_size = LoadSignMagnitude64(header + 16);
  int64_t new_size = LoadSignMagnitude64(header + 24);
  // Both sizes are below 2^63 once the sign check passes, so their sum in 64 bits cannot wrap. The
  // extra stream is whatever follows the diff stream.
  uint64_t blocks = container.size() - kBsdiffHeaderSize;
  if (control_size < 0 || diff_size < 0 || !FitsUnsigned32(new_size) ||
      static_cast<uint64_t>(control_size) + static_cast<uint64_t>(diff_size) > blocks) {
    return "bad bsdiff header";
  }

  std::string control, diff, extra;
  size_t at = kBsdiffHeaderSize;
  if (!Decompress(container.substr(at, control_size), &control)) return "bad control stream";
  at += control_size;
  if (!Decompress(container.substr(at, diff_size), &diff)) return "bad diff stream";
  at += diff_size;
  if (!Decompress(container.substr(at), &extra)) return "bad extra stream";
  // Each bsdiff control entry is three eight-byte numbers, 24 bytes in all.
  if (control.size() % 24 != 0) return "torn control triple";

  std::vector<Triple> triples;
  for (size_t i = 0; i < control.size(); i += 24) {
    const auto* p = reinterpret_cast<const unsigned char*>(control.data()) + i;
    // bsdiff's add, copy and seek become diff_count, extra_count and source_seek, in that order.
    int64_t add = LoadSignMagnitude64(p);
    int64_t copy = LoadSignMagnitude64(p + 8);
    int64_t seek = LoadSignMagnitude64(p + 16);
    if (!FitsUnsigned32(add) || !FitsUnsigned32(copy) || !FitsSigned32(seek)) {
      return "control numbers do not fit 32 bits";
    }
    triples.push_back(
        {static_cast<uint32_t>(add), static_cast<uint32_t>(copy), static_cast<int32_t>(seek)});
  }

  // The source length and CRC come from the source given, and the new length from the bsdiff
  // header. Each triple takes 12 bytes in the control block.
  std::string body = ControlBytes(triples) + diff + extra;
  *zdelta = MakeHeader(static_cast<uint32_t>(source.size()), ReferenceCrc(source),
                       static_cast<uint32_t>(new_size), static_cast<uint32_t>(triples.size() * 12),
                       static_cast<uint32_t>(diff.size()), static_cast<uint32_t>(extra.size())) +
            body;
  return "";
}
