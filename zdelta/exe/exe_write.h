// SPDX-License-Identifier: MIT
// The ZDELTX10 writer: a planned delta (zdelta/plan.h) written against the
// old file's projection, with the header apply_exe_patch
// (zdelta/exe/exe_patch.h) needs to rebuild that projection.
#pragma once

#include <span>
#include <vector>

#include "zdelta/exe/exe_patch.h"
#include "zdelta/plan.h"
#include "zdelta/write.h"

namespace zdelta::exe {

// The old file projected through a plan's alignment and the ZDELTX10
// header that describes it.
struct ExeProjection {
  ExePatchHeader header;
  std::vector<unsigned char> projected;
};

// Projects `old_data` through the alignment of `plan` (all kinds of
// references) for a new file `new_data` whose load segments `new_image`
// holds, and fills the header around it. False when the old file is not an
// ELF file the projection reads.
[[nodiscard]] bool MakeExeProjection(std::span<const unsigned char> old_data,
                                     std::span<const unsigned char> new_data, const DeltaPlan& plan,
                                     const ElfImage& new_image, ExeProjection* projection);

// WritePatch (zdelta/write.h) for the ZDELTX10 form: the header of
// `projection`, the diff block taken against its projected bytes.
[[nodiscard]] bool WriteExePatch(std::span<const unsigned char> new_data, const DeltaPlan& plan,
                                 const ExeProjection& projection, const ByteSink& sink,
                                 const SectionEnd& section_end = nullptr);

// Switches `projection`'s header to a run-coded diff block
// (zdelta/diff_runs.h) for `plan`: WriteExePatch then writes that form.
// False, with the header unchanged, when the encoded block would not fit
// the format's 32-bit lengths.
[[nodiscard]] bool UseDiffRuns(std::span<const unsigned char> new_data, const DeltaPlan& plan,
                               ExeProjection* projection);

}  // namespace zdelta::exe
