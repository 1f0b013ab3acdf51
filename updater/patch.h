// ZDELTA10 binary patches: a 32-byte header and three blocks (control,
// diff, extra). See docs/zdelta10.md for the byte layout.
#pragma once

#include <cstdint>
#include <cstdio>

struct PatchHeader {
  char tag[8];  // "ZDELTA10", no terminator
  uint32_t source_length;
  uint32_t source_crc32;
  uint32_t new_length;
  uint32_t control_length;
  uint32_t diff_length;
  uint32_t extra_length;
};

// Reads and checks the header; leaves `patch_file` at the control block.
// OK, ERR_READ or ERR_PATCH_FORMAT.
int read_patch_header(FILE* patch_file, PatchHeader* header);

// Writes the new file to `output_file` from `source` (source_length bytes,
// owned by the caller) and the blocks that follow the header in
// `patch_file`. OK, ERR_READ, ERR_WRITE, ERR_PATCH_MEMORY or ERR_PATCH_FORMAT.
int apply_patch(const PatchHeader* header, FILE* patch_file, const unsigned char* source,
                FILE* output_file);
