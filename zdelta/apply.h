// SPDX-License-Identifier: MIT
// The ZDELTA10 applier: the new file from the old one and a patch whose
// header zdelta/zdelta10.h has read and checked, either in bounded memory
// from descriptors (apply_patch_fd) or with the old file held in memory.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zdelta/positioned_reader.h"
#include "zdelta/zdelta10.h"

// Writes the new file to `output_file` from `source` (source_length bytes,
// owned by the caller) and the blocks that follow the header in
// `patch_file`. The output is flushed before OK is returned, so a write the
// stream had buffered cannot fail unseen; on an error the output keeps what
// was written before it. Both files stay open.
// OK, ERR_READ, ERR_WRITE, ERR_PATCH_MEMORY or ERR_PATCH_FORMAT.
[[nodiscard]] int apply_patch(const PatchHeader* header, FILE* patch_file,
                              const unsigned char* source, FILE* output_file);

// apply_patch in bounded memory whatever the files' sizes: the blocks are
// read from `patch_fd` at their offsets (32, then each block after the
// previous; the descriptor's offset is not used), the source through pread
// of `source_fd` (header.source_length bytes; its offset is not used
// either), and the output written to `output_fd` as it is produced, from
// that descriptor's offset. Checks, order of checks and results are those
// of apply_patch_body; a patch or source file that ends before its declared
// length is ERR_READ where the first missing byte is needed. Nothing is
// buffered when it returns. An old file whose size or modification time
// changed while it was read is ERR_CRC_MISMATCH: the new file may hold bytes
// of two versions.
// OK, ERR_READ, ERR_WRITE, ERR_PATCH_MEMORY, ERR_PATCH_FORMAT or
// ERR_CRC_MISMATCH.
[[nodiscard]] int apply_patch_fd(const PatchHeader& header, int patch_fd, int source_fd,
                                 int output_fd);

// How a patch stores its diff block: as the bytes themselves, or as runs
// (zdelta/diff_runs.h), where header.diff_length is the encoded length.
enum class DiffCoding { kPlain, kRuns };

// apply_patch_fd for blocks that start at `body_offset` of `patch_fd`
// rather than after a ZDELTA10 header, with every block of the old file
// passed through `filter` (when set) before it is used: the executable-aware
// form applies its blocks to a projection of the old file. A run-coded diff
// block must decode to exactly the bytes the triples take, else
// ERR_PATCH_FORMAT.
[[nodiscard]] int apply_patch_fd_at(const PatchHeader& header, uint64_t body_offset, int patch_fd,
                                    int source_fd, const BlockFilter& filter, int output_fd,
                                    DiffCoding coding = DiffCoding::kPlain);

// The in-memory half of apply_patch, for callers that hold the patch as
// bytes: writes the new file to `output_file` from `source`
// (header.source_length bytes) and `body`, the control, diff and extra
// blocks back to back (control_length + diff_length + extra_length bytes).
// Every count and position is checked before a byte is read, and the output
// must come to exactly header.new_length bytes (never more is written;
// fewer is ERR_PATCH_FORMAT after the last triple); on an error the output
// keeps what was written before it. The output is flushed before OK is
// returned.
// OK, ERR_WRITE, ERR_PATCH_MEMORY or ERR_PATCH_FORMAT.
[[nodiscard]] int apply_patch_body(const PatchHeader& header, const unsigned char* body,
                                   const unsigned char* source, FILE* output_file);
