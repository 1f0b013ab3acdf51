// SPDX-License-Identifier: MIT
// ZDELTA10 patches byte by byte, for every suite and benchmark that needs
// one. Written from the format description and apart from the patch library
// (its own bitwise CRC too), so that a test of the applier or of the delta
// generator never checks the code against itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/format_bytes.h"

namespace test_formats {

struct Triple {
  uint32_t diff_count;
  uint32_t extra_count;
  int32_t source_seek;
};

// CRC-32/BZIP2 of `bytes`, computed bit by bit.
uint32_t ReferenceCrc(const std::string& bytes);

// The 32-byte header: "ZDELTA10" and the six numbers in file order.
std::string MakeHeader(uint32_t source_length, uint32_t source_crc32, uint32_t new_length,
                       uint32_t control_length, uint32_t diff_length, uint32_t extra_length);

// The control block of `triples`, 12 bytes each.
std::string ControlBytes(const std::vector<Triple>& triples);

// A whole patch whose header matches its blocks.
std::string MakePatchFromControl(const std::string& control, const std::string& diff,
                                 const std::string& extra, uint32_t source_length,
                                 uint32_t new_length = 0, uint32_t source_crc32 = 0);

// As above from triples; new_length defaults to the sum of the triples' counts.
std::string MakePatch(const std::vector<Triple>& triples, const std::string& diff,
                      const std::string& extra, uint32_t source_length, int64_t new_length = -1,
                      uint32_t source_crc32 = 0);

// A patch from `source` to `target` with `source`'s true length and CRC:
// one triple whose diff part covers the common length and whose extra part
// holds the rest of `target`.
std::string MakePatch(const std::string& source, const std::string& target);

}  // namespace test_formats
