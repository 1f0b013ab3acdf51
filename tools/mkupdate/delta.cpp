// SPDX-License-Identifier: MIT
#include "tools/mkupdate/delta.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "zdelta/exe/elf_image.h"
#include "zdelta/exe/exe_patch.h"
#include "zdelta/exe/exe_write.h"
#include "zdelta/write.h"
#include "zdelta/zdelta10.h"

namespace mkupdate {

using Bytes = std::span<const unsigned char>;
using zdelta::DeltaPlan;
using zdelta::exe::ExeProjection;

namespace {

// Below this size, a compressed patch is planned with every scan setting.
constexpr uint64_t kTryAllSettingsBelow = 1000 * 1000;

// The run-coded diff block is tried only when it is at most this fraction
// of the plain one: on real pairs, a block of runs a sixth of the plain
// block's length already compresses worse.
constexpr uint64_t kRunsAtMostOneIn = 16;

uint64_t PatchSize(const DeltaPlan& plan) {
  return kPatchHeaderSize + plan.controls.size() * kControlTripleSize + plan.diff_length +
         plan.extra_length;
}

// WritePatch into `patch`, compressed with `codec` when `compress`. The
// header and control triples are modelled as 4-byte fields, the diff bytes
// as plain bytes, and the extra bytes of an x86-64 program through the
// branch filter (see ItemEncoder::EndSection for what each codec makes of
// that).
// With `exe`, the patch is written in the ZDELTX10 form of that projection.
bool WriteOnePatch(Bytes old_data, Bytes new_data, const DeltaPlan& plan, bool compress,
                   ItemCodec codec, std::vector<unsigned char>* patch,
                   const ExeProjection* exe = nullptr) {
  patch->clear();
  auto collect = [patch](const unsigned char* data, size_t size) {
    patch->insert(patch->end(), data, data + size);
    return true;
  };
  auto write = [&](const zdelta::ByteSink& sink, const zdelta::SectionEnd& section_end) {
    return exe ? zdelta::exe::WriteExePatch(new_data, plan, *exe, sink, section_end)
               : zdelta::WritePatch(old_data, new_data, plan, sink, section_end);
  };
  if (!compress) return write(collect, nullptr);
  EncoderSettings settings;
  settings.codec = codec;
  settings.input_size = exe ? exe_patch_header_size(exe->header) +
                                  plan.controls.size() * kControlTripleSize +
                                  exe->header.base.diff_length + plan.extra_length
                            : PatchSize(plan);
  settings.first_section.record_size = 4;
  std::unique_ptr<ItemEncoder> encoder = MakeItemEncoder(settings, collect);
  if (!encoder) return false;
  const SectionModel sections[] = {{false, 1}, {IsX86_64Elf(new_data), 1}};
  size_t next_section = 0;
  return write([&encoder](const unsigned char* data,
                          size_t size) { return encoder->Write(data, size); },
               [&] { return encoder->EndSection(sections[next_section++]); }) &&
         encoder->Finish();
}

// Switches `exe` to a run-coded diff block where that is worth trying. A
// diff block that is nearly all zeros (a rebuild that changed a few bytes)
// costs a compressor by its length; stored as runs it does not. Where it is
// not, the runs' counts cost more than they save.
bool TryDiffRuns(Bytes new_data, const DeltaPlan& plan, ExeProjection* exe) {
  const uint64_t plain = exe->header.base.diff_length;
  const uint32_t plain_length = exe->header.base.diff_length;
  if (!zdelta::exe::UseDiffRuns(new_data, plan, exe)) return false;
  if (exe->header.base.diff_length * kRunsAtMostOneIn <= plain) return true;
  exe->header.diff_runs = false;
  exe->header.base.diff_length = plain_length;
  return false;
}

}  // namespace

bool MakeExePatch(Bytes old_data, Bytes new_data, bool compress, std::vector<unsigned char>* patch,
                  std::string* error, ItemCodec codec) {
  *error = zdelta::CheckDeltaLimits(old_data.size(), new_data.size());
  if (!error->empty()) return false;
  DeltaPlan plan;
  if (!zdelta::PlanDelta(old_data, new_data, &plan)) {
    *error = "out of memory";
    return false;
  }
  ExeProjection exe;
  if (!ExeForm(old_data, new_data, plan, &exe)) {
    *error = "not two x86-64 ELF files the projection reads";
    return false;
  }
  (void)TryDiffRuns(new_data, plan, &exe);  // either form is a valid patch
  if (!WriteOnePatch(old_data, new_data, plan, compress, codec, patch, &exe)) {
    *error = "patch exceeds the 32-bit lengths of the format";
    return false;
  }
  return true;
}

bool ExeForm(Bytes old_data, Bytes new_data, const DeltaPlan& plan, ExeProjection* projection) {
  zdelta::exe::ElfImage new_image;
  return zdelta::exe::LooksLikeElfX86_64(old_data) &&
         zdelta::exe::ReadElfImage(new_data, &new_image) &&
         zdelta::exe::MakeExeProjection(old_data, new_data, plan, new_image, projection);
}

bool MakePatch(Bytes old_data, Bytes new_data, bool compress, std::vector<unsigned char>* patch,
               std::string* error, ItemCodec codec, bool exe_form) {
  *error = zdelta::CheckDeltaLimits(old_data.size(), new_data.size());
  if (!error->empty()) return false;
  const bool try_all =
      compress && std::max(old_data.size(), new_data.size()) < kTryAllSettingsBelow;
  std::vector<DeltaPlan> plans(1);
  const bool planned = try_all ? zdelta::PlanDeltaVariants(old_data, new_data, &plans)
                               : zdelta::PlanDelta(old_data, new_data, &plans.front());
  if (!planned) {
    *error = "out of memory";
    return false;
  }
  bool written = true;
  size_t best = 0;
  std::vector<unsigned char> candidate;
  for (size_t i = 0; i < plans.size() && written; ++i) {
    written = WriteOnePatch(old_data, new_data, plans[i], compress, codec, &candidate);
    if (written && (i == 0 || candidate.size() < patch->size())) {
      patch->swap(candidate);
      best = i;
    }
  }
  // LZMA's matches end at 273 bytes, so the megabytes of zeros in the diff
  // block of an almost unchanged file cost it more than the other codecs;
  // an updater that reads xz items reads those too.
  for (ItemCodec other : {ItemCodec::kBzip2, ItemCodec::kZstd}) {
    if (!written || !compress || codec != ItemCodec::kXz) break;
    written = WriteOnePatch(old_data, new_data, plans[best], true, other, &candidate);
    if (written && candidate.size() < patch->size()) patch->swap(candidate);
  }
  // The projected form, kept only when it comes out smaller compressed: it
  // is planned on the same alignment, so it never costs a second plan.
  ExeProjection exe;
  if (written && compress && exe_form && codec != ItemCodec::kBzip2 &&
      ExeForm(old_data, new_data, plans[best], &exe)) {
    std::vector<ItemCodec> codecs{codec};
    if (codec == ItemCodec::kXz) codecs.insert(codecs.end(), {ItemCodec::kBzip2, ItemCodec::kZstd});
    auto keep_smaller = [&] {
      for (ItemCodec other : codecs) {
        if (!WriteOnePatch(old_data, new_data, plans[best], true, other, &candidate, &exe)) return;
        if (candidate.size() < patch->size()) patch->swap(candidate);
      }
    };
    keep_smaller();
    if (TryDiffRuns(new_data, plans[best], &exe)) keep_smaller();
  }
  if (!written) *error = "patch exceeds the 32-bit lengths of the format";
  return written;
}

}  // namespace mkupdate
