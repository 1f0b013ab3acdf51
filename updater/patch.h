// SPDX-License-Identifier: MIT
// ZDELTA10 binary patches: a 32-byte header and three blocks (control,
// diff, extra). See docs/zdelta10.md for the byte layout. The format is
// written here once: the applier below and the delta generator of the tools
// both encode and decode it through this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// CRC-32 with the parameters bzip2 uses for its block checksums: polynomial
// 0x04C11DB7, not reflected, initial value 0xFFFFFFFF, final complement.
// Patch actions check a source file against the header's source_crc32 with it.
uint32_t crc32_bzip2(const unsigned char* data, size_t length);
// The CRC of the bytes that gave `crc` followed by `data`:
// crc32_bzip2_update(crc32_bzip2(a), b) is the CRC of a then b, and the
// CRC of nothing is 0.
uint32_t crc32_bzip2_update(uint32_t crc, const unsigned char* data, size_t length);
// The CRC of the first `length` bytes of the file at `fd`, read through a
// small buffer with pread (the offset stays). OK, ERR_READ (errno 0 when
// the file is shorter) or ERR_UPDATER_MEMORY.
int crc32_bzip2_file(int fd, uint64_t length, uint32_t* crc);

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

// Reads and checks the header; leaves `patch_file` at the control block.
// OK, ERR_READ or ERR_PATCH_FORMAT.
int read_patch_header(FILE* patch_file, PatchHeader* header);

// Writes the new file to `output_file` from `source` (source_length bytes,
// owned by the caller) and the blocks that follow the header in
// `patch_file`. The output is flushed before OK is returned, so a write the
// stream had buffered cannot fail unseen; on an error the output keeps what
// was written before it. Both files stay open.
// OK, ERR_READ, ERR_WRITE, ERR_PATCH_MEMORY or ERR_PATCH_FORMAT.
int apply_patch(const PatchHeader* header, FILE* patch_file, const unsigned char* source,
                FILE* output_file);

// apply_patch in bounded memory whatever the files' sizes: the blocks are
// read from `patch_fd` at their offsets (32, then each block after the
// previous; the descriptor's offset is not used), the source through pread
// of `source_fd` (header.source_length bytes; its offset is not used
// either), and the output written to `output_fd` as it is produced, from
// that descriptor's offset. Checks, order of checks and results are those
// of apply_patch_body; a patch or source file that ends before its declared
// length is ERR_READ where the first missing byte is needed. Nothing is
// buffered when it returns.
// OK, ERR_READ, ERR_WRITE, ERR_PATCH_MEMORY or ERR_PATCH_FORMAT.
int apply_patch_fd(const PatchHeader& header, int patch_fd, int source_fd, int output_fd);

// The in-memory halves of the two calls above, for callers that hold the
// patch as bytes.

// Decodes the kPatchHeaderSize bytes at `bytes` into `header` and checks
// them against `patch_size`, the size of the whole patch: the tag must be
// "ZDELTA10", the three blocks must fill the patch exactly, and the new
// length may not exceed the diff and extra blocks together (the most a
// patch can produce).
// OK or ERR_PATCH_FORMAT; `header` is filled either way.
int parse_patch_header(const unsigned char* bytes, uint64_t patch_size, PatchHeader* header);

// Writes the new file to `output_file` from `source` (header.source_length
// bytes) and `body`, the control, diff and extra blocks back to back
// (control_length + diff_length + extra_length bytes). Every count and
// position is checked before a byte is read, and the output must come to
// exactly header.new_length bytes (never more is written; fewer is
// ERR_PATCH_FORMAT after the last triple); on an error the output keeps
// what was written before it. The output is flushed before OK is returned.
// OK, ERR_WRITE, ERR_PATCH_MEMORY or ERR_PATCH_FORMAT.
int apply_patch_body(const PatchHeader& header, const unsigned char* body,
                     const unsigned char* source, FILE* output_file);
