// SPDX-License-Identifier: MIT
// ZDELTX10 patches: ZDELTA10's blocks applied to a projection of the old
// file (zdelta/exe/projection.h) instead of the old file itself. Layout,
// numbers big-endian:
//   0  "ZDELTX10"
//   8  source length, source CRC-32, new length, control, diff and extra
//      lengths: as in ZDELTA10, the CRC still of the old file itself
//   32 projection kinds (ProjectionKind bits), and kDiffRunsFlag when the
//      diff block is stored as runs (zdelta/diff_runs.h)
//   36 CRC-32 of the projected old file
//   40 number of the new file's load segments (at most kMaxSegments)
//   44 per segment: offset, vaddr, filesz, memsz (8 bytes each)
//   then the control, diff and extra blocks.
// An applier whose projection comes out with another CRC refuses the
// patch (ERR_PATCH_FORMAT) rather than writing a wrong file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "zdelta/exe/elf_image.h"
#include "zdelta/exe/projection.h"
#include "zdelta/zdelta10.h"

inline constexpr size_t kExePatchFixedSize = 44;
inline constexpr size_t kExePatchSegmentSize = 32;
// In the kinds field: the diff block is run-coded, and the base header's
// diff_length is its encoded length.
inline constexpr uint32_t kDiffRunsFlag = 1u << 31;

struct ExePatchHeader {
  // The ZDELTA10 fields; its tag holds "ZDELTX10".
  PatchHeader base{};
  uint32_t kinds = 0;      // ProjectionKind bits only
  bool diff_runs = false;  // the diff block is run-coded
  uint32_t projected_crc32 = 0;
  std::vector<zdelta::exe::Segment> new_loads;
};

// True when the 8 bytes at `tag` are the tag of this format.
[[nodiscard]] bool is_exe_patch_tag(const unsigned char* tag);

// Bytes the encoded header takes.
[[nodiscard]] size_t exe_patch_header_size(const ExePatchHeader& header);

// The header's bytes (exe_patch_header_size of them), tag included.
[[nodiscard]] std::vector<unsigned char> encode_exe_patch_header(const ExePatchHeader& header);

// Decodes the header from the `available` bytes at `bytes` and checks it
// against `patch_size`, the whole patch's size: the tag, at most
// kMaxSegments segments, the three blocks filling the rest exactly, the
// new length within the diff and extra blocks (unless the diff block is
// run-coded), no unknown kind.
// OK or ERR_PATCH_FORMAT.
[[nodiscard]] int parse_exe_patch_header(const unsigned char* bytes, size_t available,
                                         uint64_t patch_size, ExePatchHeader* header);

// Reads and checks the header from the start of `patch_file`; leaves the
// file at the control block. OK, ERR_READ or ERR_PATCH_FORMAT.
[[nodiscard]] int read_exe_patch_header(FILE* patch_file, ExePatchHeader* header);

// The diff runs the control block describes, as the projection takes them.
// False when a triple leaves the old file, the new length or the blocks (a
// run-coded diff block is checked as it is decoded).
[[nodiscard]] bool aligned_runs_from_control(const ExePatchHeader& header,
                                             const unsigned char* control,
                                             std::vector<zdelta::exe::AlignedRun>* runs);

// Builds the projection of `source` (header.base.source_length bytes) and
// checks its CRC-32, then writes the new file to `output_file` from the
// projection and `body` (control, diff, extra blocks back to back).
// OK, ERR_WRITE, ERR_PATCH_MEMORY or ERR_PATCH_FORMAT (also for a
// projection that does not match).
[[nodiscard]] int apply_exe_patch_body(const ExePatchHeader& header, const unsigned char* body,
                                       const unsigned char* source, FILE* output_file);

// apply_exe_patch_body with the body read from `patch_file`, positioned at
// the control block. Adds ERR_READ.
[[nodiscard]] int apply_exe_patch(const ExePatchHeader& header, FILE* patch_file,
                                  const unsigned char* source, FILE* output_file);

// read_exe_patch_header through pread from the start of `patch_fd` (its
// offset is not used); the patch's size is the file's.
// OK, ERR_READ or ERR_PATCH_FORMAT.
[[nodiscard]] int read_exe_patch_header_fd(int patch_fd, ExePatchHeader* header);

// apply_exe_patch for descriptors, as the updater holds them: the old file
// (header.base.source_length bytes) read from `source_fd` and the blocks
// from `patch_fd` after the header, both through pread (the offsets are not
// used), the new file written to `output_fd` from its offset. Memory is
// bounded as for ZDELTA10's apply_patch_fd, plus the table of references
// (zdelta/exe/projection.h): the old file is read three times (the
// references, the CRC of its projection, checked before anything is
// written, then the blocks), each through positioned reads a window at a
// time, and projected as it is read. Nothing is buffered when it returns.
// An old file whose size or modification time changed meanwhile is
// ERR_CRC_MISMATCH.
// OK, ERR_READ, ERR_WRITE, ERR_PATCH_MEMORY, ERR_PATCH_FORMAT or
// ERR_CRC_MISMATCH.
[[nodiscard]] int apply_exe_patch_fd(const ExePatchHeader& header, int patch_fd, int source_fd,
                                     int output_fd);
