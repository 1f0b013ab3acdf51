// SPDX-License-Identifier: MIT
// ZDELTA10 binary patches: a 32-byte header and three blocks (control,
// diff, extra). See docs/zdelta10.md for the byte layout. The format is
// written here once: the applier (zdelta/apply.h) and the generator
// (zdelta/write.h) both encode and decode it through this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr size_t kPatchHeaderSize = 32;
inline constexpr size_t kControlTripleSize = 12;

struct PatchHeader {
  char tag[8];  // "ZDELTA10", no terminator
  uint32_t source_length;
  uint32_t source_crc32;
  uint32_t new_length;
  uint32_t control_length;
  uint32_t diff_length;
  uint32_t extra_length;
};

// One entry of the control block. The applier, for each in order, makes
// diff_count bytes by adding diff bytes to source bytes, copies extra_count
// bytes of the extra block, then moves the source position by source_seek.
struct ControlTriple {
  uint32_t diff_count;   // output bytes made from diff byte + source byte
  uint32_t extra_count;  // output bytes copied from the extra block
  int32_t source_seek;   // move of the source position after the triple
};

// The byte form of the two structures, for generators and the applier
// alike. encode_patch_header writes the tag "ZDELTA10" whatever
// `header.tag` holds, then the six lengths, to the kPatchHeaderSize bytes
// at `out`; it checks nothing.
void encode_patch_header(const PatchHeader& header, unsigned char* out);
// `triple` as the kControlTripleSize bytes at `out`.
void encode_control_triple(const ControlTriple& triple, unsigned char* out);
// The triple in the kControlTripleSize bytes at `bytes`.
ControlTriple decode_control_triple(const unsigned char* bytes);

// Decodes the kPatchHeaderSize bytes at `bytes` into `header` and checks
// them against `patch_size`, the size of the whole patch: the tag must be
// "ZDELTA10", the three blocks must fill the patch exactly, and the new
// length may not exceed the diff and extra blocks together (the most a
// patch can produce).
// OK or ERR_PATCH_FORMAT; `header` is filled either way.
[[nodiscard]] int parse_patch_header(const unsigned char* bytes, uint64_t patch_size,
                                     PatchHeader* header);

// Reads and checks the header; leaves `patch_file` at the control block.
// OK, ERR_READ or ERR_PATCH_FORMAT.
[[nodiscard]] int read_patch_header(FILE* patch_file, PatchHeader* header);
