// SPDX-License-Identifier: MIT
#include "tests/support/zdelta_builder.h"

#include <algorithm>

namespace test_formats {

// Works most significant bit first with polynomial 0x04C11DB7, starting from all ones and
// complementing at the end. For an empty string the loop never runs, so 0xFFFFFFFF is complemented
// to 0.
uint32_t ReferenceCrc(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= static_cast<uint32_t>(byte) << 24;
    // Each byte is XORed into the top eight bits. Eight steps then shift left, folding in the
    // polynomial whenever the bit shifted out was set.
    for (int bit = 0; bit < 8; bit++) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return ~crc;
}

std::string MakeHeader(uint32_t source_length, uint32_t source_crc32, uint32_t new_length,
                       uint32_t control_length, uint32_t diff_length, uint32_t extra_length) {
  // The eight-character tag comes first, then the six fields in parameter order, each one passed
  // through Be32.
  std::string header = "ZDELTA10";
  for (uint32_t field :
       {source_length, source_crc32, new_length, control_length, diff_length, extra_length}) {
    header += Be32(field);
  }
  return header;
}

std::string ControlBytes(const std::vector<Triple>& triples) {
  std::string control;
  for (const Triple& t : triples) {
    // The seek is converted to uint32_t modulo 2^32, so -1 is written as 0xFFFFFFFF, the same bits
    // as two's complement.
    control +=
        Be32(t.diff_count) + Be32(t.extra_count) + Be32(static_cast<uint32_t>(t.source_seek));
  }
  return control;
}

std::string MakePatchFromControl(const std::string& control, const std::string& diff,
                                 const std::string& extra, uint32_t source_length,
                                 uint32_t new_length, uint32_t source_crc32) {
  // The header's three block lengths are taken from the blocks given, and the blocks follow in the
  // order control, diff, extra.
  return MakeHeader(source_length, source_crc32, new_length, static_cast<uint32_t>(control.size()),
                    static_cast<uint32_t>(diff.size()), static_cast<uint32_t>(extra.size())) +
         control + diff + extra;
}

std::string MakePatch(const std::vector<Triple>& triples, const std::string& diff,
                      const std::string& extra, uint32_t source_length, int64_t new_length,
                      uint32_t source_crc32) {
  // Any negative new_length, the default -1 included, is replaced by the sum of every triple's
  // diff and extra counts, added in 64 bits. For example, triples {3, 2, 0} and {4, 0, -1} give 9.
  if (new_length < 0) {
    new_length = 0;
    for (const Triple& t : triples) new_length += int64_t{t.diff_count} + t.extra_count;
  }
  return MakePatchFromControl(ControlBytes(triples), diff, extra, source_length,
                              static_cast<uint32_t>(new_length), source_crc32);
}

// Example: source "abc" and target "abde" give common 3, diff {0, 0, 1}, extra "e", one triple {3,
// 1, 0} and a new length of 4.
std::string MakePatch(const std::string& source, const std::string& target) {
  size_t common = std::min(source.size(), target.size());
  std::string diff(common, '\0');
  for (size_t i = 0; i < common; i++) diff[i] = static_cast<char>(target[i] - source[i]);
  std::string extra = target.substr(common);
  return MakePatch({{static_cast<uint32_t>(common), static_cast<uint32_t>(extra.size()), 0}}, diff,
                   extra, static_cast<uint32_t>(source.size()), static_cast<int64_t>(target.size()),
                   ReferenceCrc(source));
}

}  // namespace test_formats
