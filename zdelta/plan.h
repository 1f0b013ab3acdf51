// SPDX-License-Identifier: MIT
// The delta planner: finds how a new file can be made from an old one, as
// the control triples of a patch (zdelta/write.h writes them out).
//
// The old file is indexed with a suffix array; the new file is scanned
// forward, and every stretch that resembles some stretch of the old file
// becomes diff bytes (new minus old, mostly zeros), everything else extra
// bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zdelta/zdelta10.h"

namespace zdelta {

// Both files must be at most this long: the suffix array holds signed
// 32-bit positions, and a source seek is a signed 32-bit number.
inline constexpr uint64_t kMaxDeltaFileSize = 0x7fffffffu;

// The triples that rebuild `new_data` from `old_data`, and the sizes of the
// diff and extra blocks they consume.
struct DeltaPlan {
  std::vector<ControlTriple> controls;
  uint64_t diff_length = 0;
  uint64_t extra_length = 0;
};

// Returns an empty string when both files can be diffed, otherwise a
// message saying which one is too large.
std::string CheckDeltaLimits(uint64_t old_size, uint64_t new_size);

// Plans the delta. Needs about 4 bytes of memory per old byte while it runs
// (the suffix array), released before it returns. Both sizes must pass
// CheckDeltaLimits. Returns false only when memory runs out.
bool PlanDelta(std::span<const unsigned char> old_data, std::span<const unsigned char> new_data,
               DeltaPlan* plan);

// Plans the delta once per scan setting the planner knows, over one suffix
// array: which one compresses smallest depends on the file (machine code,
// bitcode, text), so a caller that can afford it compresses each and keeps
// the smallest. The first plan is PlanDelta's. Same limits and memory as
// PlanDelta; returns false only when memory runs out.
bool PlanDeltaVariants(std::span<const unsigned char> old_data,
                       std::span<const unsigned char> new_data, std::vector<DeltaPlan>* plans);

}  // namespace zdelta
