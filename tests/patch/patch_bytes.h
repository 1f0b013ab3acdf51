// Builds ZDELTA10 patches byte by byte for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One control entry, written as three big-endian 32-bit words. source_seek is signed and stored as
// its two's-complement bits.
struct Triple {
  uint32_t diff_count;
  uint32_t extra_count;
  int32_t source_seek;
};

// Writes the most significant byte first: 0x01020304 becomes 01 02 03 04.
inline void AppendBe32(std::string* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}

// An 8-byte tag followed by six big-endian 32-bit fields, 32 bytes in all.
inline std::string MakeHeader(uint32_t source_length, uint32_t source_crc32, uint32_t new_length,
                              uint32_t control_length, uint32_t diff_length,
                              uint32_t extra_length) {
  std::string header = "ZDELTA10";
  for (uint32_t field :
       {source_length, source_crc32, new_length, control_length, diff_length, extra_length}) {
    AppendBe32(&header, field);
  }
  return header;
}

// Each triple takes 12 bytes, so {{1,2,-1}} gives 00000001 00000002 FFFFFFFF.
inline std::string ControlBytes(const std::vector<Triple>& triples) {
  std::string control;
  for (const Triple& t : triples) {
    AppendBe32(&control, t.diff_count);
    AppendBe32(&control, t.extra_count);
    AppendBe32(&control, static_cast<uint32_t>(t.source_seek));
  }
  return control;
}

// A whole patch whose header matches its blocks; the CRC field is 0.
inline std::string MakePatchFromControl(const std::string& control, const std::string& diff,
                                        const std::string& extra, uint32_t source_length,
                                        uint32_t new_length = 0) {
  // The block lengths in the header are taken from the strings, which then follow in the order
  // control, diff, extra.
  return MakeHeader(source_length, 0, new_length, static_cast<uint32_t>(control.size()),
                    static_cast<uint32_t>(diff.size()), static_cast<uint32_t>(extra.size())) +
         control + diff + extra;
}

// new_length defaults to the sum of the triples' counts.
inline std::string MakePatch(const std::vector<Triple>& triples, const std::string& diff,
                             const std::string& extra, uint32_t source_length,
                             int64_t new_length = -1) {
  // A negative new_length means sum diff_count plus extra_count over all triples in 64 bits. For
  // {3,2,x} and {4,0,y} that gives 9, which is then cast to the 32-bit field.
  if (new_length < 0) {
    new_length = 0;
    for (const Triple& t : triples) new_length += int64_t{t.diff_count} + t.extra_count;
  }
  return MakePatchFromControl(ControlBytes(triples), diff, extra, source_length,
                              static_cast<uint32_t>(new_length));
}
