// SPDX-License-Identifier: MIT
// The ZDELTA10 applier: the new file from the old one (held in memory) and
// a patch whose header zdelta/zdelta10.h has read and checked.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zdelta/zdelta10.h"

// Writes the new file to `output_file` from `source` (source_length bytes,
// owned by the caller) and the blocks that follow the header in
// `patch_file`. The output is flushed before OK is returned, so a write the
// stream had buffered cannot fail unseen; on an error the output keeps what
// was written before it. Both files stay open.
// OK, ERR_READ, ERR_WRITE, ERR_PATCH_MEMORY or ERR_PATCH_FORMAT.
int apply_patch(const PatchHeader* header, FILE* patch_file, const unsigned char* source,
                FILE* output_file);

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
int apply_patch_body(const PatchHeader& header, const unsigned char* body,
                     const unsigned char* source, FILE* output_file);
