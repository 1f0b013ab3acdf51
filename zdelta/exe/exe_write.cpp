// SPDX-License-Identifier: MIT
#include "zdelta/exe/exe_write.h"

#include "zdelta/crc32.h"

namespace zdelta::exe {

bool MakeExeProjection(std::span<const unsigned char> old_data,
                       std::span<const unsigned char> new_data, const DeltaPlan& plan,
                       const ElfImage& new_image, ExeProjection* projection) {
  std::vector<AlignedRun> runs;
  runs.reserve(plan.controls.size());
  uint64_t old_pos = 0, new_pos = 0;
  // Each triple's diff bytes become a run from old_pos to new_pos. Old_pos then moves by the diff
  // count plus the signed seek, and new_pos by the diff and extra counts. For example, diff 10,
  // extra 3, seek -2 from 0 gives run {0, 0, 10}, then old_pos 8 and new_pos 13.
  for (const ControlTriple& triple : plan.controls) {
    if (triple.diff_count > 0) runs.push_back({old_pos, new_pos, triple.diff_count});
    old_pos += static_cast<int64_t>(triple.diff_count) + triple.source_seek;
    new_pos += uint64_t{triple.diff_count} + triple.extra_count;
  }
  ExePatchHeader& header = projection->header;
  header.base = MakePatchHeader(old_data, new_data, plan);
  header.kinds = kAllProjectionKinds;
  header.new_loads = new_image.loads;
  if (!ProjectOldFile(old_data, runs, header.new_loads, header.kinds, &projection->projected)) {
    return false;
  }
  // The applier rebuilds the projection and compares its CRC with this one before writing
  // anything.
  header.projected_crc32 = crc32_bzip2(projection->projected.data(), projection->projected.size());
  return true;
}

bool WriteExePatch(std::span<const unsigned char> new_data, const DeltaPlan& plan,
                   const ExeProjection& projection, const ByteSink& sink,
                   const SectionEnd& section_end) {
  // The projected bytes, not the old file, are the base the diff block is taken against.
  return WriteForm({encode_exe_patch_header(projection.header), projection.projected,
                    projection.header.diff_runs},
                   new_data, plan, sink, section_end);
}

bool UseDiffRuns(std::span<const unsigned char> new_data, const DeltaPlan& plan,
                 ExeProjection* projection) {
  // Measured against the projected bytes, so MakeExeProjection must have filled `projection`
  // first.
  const uint64_t encoded = RunCodedDiffLength(projection->projected, new_data, plan);
  if (encoded > UINT32_MAX) return false;
  projection->header.diff_runs = true;
  projection->header.base.diff_length = static_cast<uint32_t>(encoded);
  return true;
}

}  // namespace zdelta::exe
