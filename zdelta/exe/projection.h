// SPDX-License-Identifier: MIT
// The projection of an old x86-64 ELF file through a patch's alignment:
// every reference the old file holds (a branch displacement, a RIP-relative
// operand, a relocated pointer) is rewritten to the value it would have if
// the bytes around its source and its target moved the way the alignment
// moves them. A new file that differs from the old one mainly by things
// that grew or shrank is then close to byte-identical with the projection,
// and a diff against it is mostly zeros.
//
// Generator and applier both compute it from the old file, the alignment
// and the new file's load segments (carried in the patch), so it must come
// out the same on both: it depends on nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zdelta/exe/elf_image.h"

namespace zdelta::exe {

// Which kinds of references are projected; a patch records the set.
enum ProjectionKind : uint32_t {
  kProjectBranches = 1,  // rel32 of direct call, jmp and jcc
  kProjectRip = 2,       // disp32 of RIP-relative operands
  kProjectRela = 4,      // RELA entries, and the words R_X86_64_RELATIVE fills
  kProjectRelr = 8,      // the words a RELR table lists
};
inline constexpr uint32_t kAllProjectionKinds = 15;

// Old bytes [old_start, old_start + length) reappear in the new file at
// new_start (a diff run of the patch).
struct AlignedRun {
  uint64_t old_start = 0;
  uint64_t new_start = 0;
  uint64_t length = 0;
};

// One reference the projection rewrites: the `width` (4 or 8)
// little-endian bytes at old file offset `offset` become `value`.
struct Reference {
  uint64_t value = 0;
  uint32_t offset = 0;
  uint8_t width = 0;
  bool operator==(const Reference&) const = default;
};

// The references of `old_file` whose projected value differs from the old
// one: the table an applier keeps beside the old file to project it a
// window at a time (about 16 bytes per changed reference; the file itself
// is read a megabyte at a time). Sorted by offset and disjoint: of two that
// would overlap, the one at the lower offset is kept, at the same offset
// the one found first. False when the old file is not an ELF file that
// ReadElfImage accepts, is 4 GiB or larger, `kinds` has a bit not listed
// above, or a read fails (old_file.failed() then says so). The runs need
// not be sorted; their bounds are not trusted. Code is read `code_window`
// bytes at a time (at least 16); the table does not depend on it.
inline constexpr size_t kCodeWindow = 1 << 20;
[[nodiscard]] bool CollectReferences(FileBytes& old_file, std::span<const AlignedRun> runs,
                                     std::span<const Segment> new_loads, uint32_t kinds,
                                     std::vector<Reference>* table,
                                     size_t code_window = kCodeWindow);

// Projects the `count` old file bytes at `bytes`, which came from offset
// `offset`: the parts of the references of `table` (as CollectReferences
// made it) that fall among them are rewritten.
void ApplyReferences(std::span<const Reference> table, uint64_t offset, unsigned char* bytes,
                     size_t count);

// Writes the projection of `old_file` (same length) to `projected`: the old
// file with the references of CollectReferences applied. False, with
// `projected` untouched, where CollectReferences is false.
[[nodiscard]] bool ProjectOldFile(std::span<const unsigned char> old_file,
                                  std::span<const AlignedRun> runs,
                                  std::span<const Segment> new_loads, uint32_t kinds,
                                  std::vector<unsigned char>* projected);

}  // namespace zdelta::exe
