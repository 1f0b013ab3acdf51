// SPDX-License-Identifier: MIT
// The delta generator: finds how a new file can be made from an old one and
// writes that as a ZDELTA10 patch (32-byte header, control triples, diff
// bytes, extra bytes), which apply_patch turns back into the new file. The
// header and the triples are encoded by the patch library (updater/patch.h).
//
// The old file is indexed with a suffix array; the new file is scanned
// forward, and every stretch that resembles some stretch of the old file
// becomes diff bytes (new minus old, mostly zeros), everything else extra
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "archive/item_encoder.h"
#include "updater/patch.h"
#include "zdelta/exe/exe_patch.h"

namespace mkupdate {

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

// Receives the patch bytes in order; returns false to stop the writing.
using ByteSink = std::function<bool(const unsigned char* data, size_t size)>;

// Returns an empty string when both files can be diffed, otherwise a
// message saying which one is too large.
std::string CheckDeltaLimits(uint64_t old_size, uint64_t new_size);

// Plans the delta. Needs about 4 bytes of memory per old byte while it runs
// (the suffix array), released before it returns. Both sizes must pass
// CheckDeltaLimits. Returns false only when memory runs out.
bool PlanDelta(std::span<const unsigned char> old_data, std::span<const unsigned char> new_data,
               DeltaPlan* plan);

// Called between the blocks of a large patch (a compressor starts a new
// block there); returns false to stop the writing.
using SectionEnd = std::function<bool()>;

// Writes the whole patch for `plan` to `sink`, producing the diff and extra
// bytes on the fly from the two files. Returns false when the patch would
// not fit the format's 32-bit lengths or the sink stopped.
bool WritePatch(std::span<const unsigned char> old_data, std::span<const unsigned char> new_data,
                const DeltaPlan& plan, const ByteSink& sink,
                const SectionEnd& section_end = nullptr);

// The old file projected through a plan's alignment and the ZDELTX10
// header that describes it.
struct ExeProjection {
  ExePatchHeader header;
  std::vector<unsigned char> projected;
};

// Fills `projection` for `plan` when the old file is an x86-64 ELF file the
// projection reads and the new one is one too; false otherwise (then only
// the ZDELTA10 form applies).
bool ExeForm(std::span<const unsigned char> old_data, std::span<const unsigned char> new_data,
             const DeltaPlan& plan, ExeProjection* projection);

// WritePatch for the ZDELTX10 form: the diff block taken against the
// projection.
bool WriteExePatch(std::span<const unsigned char> new_data, const DeltaPlan& plan,
                   const ExeProjection& projection, const ByteSink& sink,
                   const SectionEnd& section_end = nullptr);

// PlanDelta and WritePatch into memory, as it is (`compress` false) or
// compressed with `codec`, the form an archive stores it in (each section
// modelled apart: see WriteCompressedPatch in delta.cpp). A compressed
// patch of files under 1 MB is planned a few ways and the smallest one
// kept; with xz, its bzip2 or zstd form is kept when that is smaller. When
// both files are x86-64 ELF, `exe_form` is set and the codec is xz or zstd
// (bzip2 archives stay readable by updaters that know only ZDELTA10), the
// patch is also made in the ZDELTX10 form and that kept when smaller.
// Returns false and sets `error`.
bool MakePatch(std::span<const unsigned char> old_data, std::span<const unsigned char> new_data,
               bool compress, std::vector<unsigned char>* patch, std::string* error,
               ItemCodec codec = ItemCodec::kBzip2, bool exe_form = true);

}  // namespace mkupdate
