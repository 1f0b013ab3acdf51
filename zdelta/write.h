// SPDX-License-Identifier: MIT
// The patch writer: a planned delta (zdelta/plan.h) as a ZDELTA10 patch
// (32-byte header, control triples, diff bytes, extra bytes), which
// apply_patch (zdelta/apply.h) turns back into the new file.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "zdelta/plan.h"
#include "zdelta/zdelta10.h"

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

// The ZDELTA10 header of the patch for `plan` (the source CRC-32 is that of
// `old_data`).
PatchHeader MakePatchHeader(std::span<const unsigned char> old_data,
                            std::span<const unsigned char> new_data, const DeltaPlan& plan);

// What sets one patch format apart from another on the writer's side: the
// header's bytes, and the bytes the diff block is taken against (the old
// file for ZDELTA10, for other forms a transform of it as long as the old
// file).
struct PatchForm {
  std::vector<unsigned char> header;
  std::span<const unsigned char> diff_source;
  bool diff_runs = false;  // the diff block run-coded (zdelta/diff_runs.h)
};

// The length of the run-coded diff block of `plan`, the diff bytes taken
// against `diff_source`: what the header of a form with diff_runs records.
uint64_t RunCodedDiffLength(std::span<const unsigned char> diff_source,
                            std::span<const unsigned char> new_data, const DeltaPlan& plan);

// WritePatch for any form: `form.header`, then the control, diff and extra
// blocks of `plan`, the diff bytes taken against `form.diff_source`.
bool WriteForm(const PatchForm& form, std::span<const unsigned char> new_data,
               const DeltaPlan& plan, const ByteSink& sink,
               const SectionEnd& section_end = nullptr);

}  // namespace zdelta
