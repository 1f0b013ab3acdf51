// SPDX-License-Identifier: MIT
// The patch writer: a planned delta (zdelta/plan.h) as a ZDELTA10 patch
// (32-byte header, control triples, diff bytes, extra bytes), which
// apply_patch (zdelta/apply.h) turns back into the new file.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "zdelta/plan.h"

namespace zdelta {

// Receives the patch bytes in order; returns false to stop the writing.
using ByteSink = std::function<bool(const unsigned char* data, size_t size)>;

// Called between the blocks of a large patch (a compressor starts a new
// block there); returns false to stop the writing.
using SectionEnd = std::function<bool()>;

// Writes the whole patch for `plan` to `sink`, producing the diff and extra
// bytes on the fly from the two files. Returns false when the patch would
// not fit the format's 32-bit lengths or the sink stopped.
bool WritePatch(std::span<const unsigned char> old_data, std::span<const unsigned char> new_data,
                const DeltaPlan& plan, const ByteSink& sink,
                const SectionEnd& section_end = nullptr);

}  // namespace zdelta
