// Whole-file bzip2 compression, for the tools that make archives ready for
// the updater (every item one bzip2 stream).
#pragma once

// Compresses `source` into `destination` (created or truncated) with the
// given block size (1..9). Returns 0, or -1 with errno-style detail written
// to `error` (may be null) when anything fails; a failed destination is
// removed.
int bz2_compress_file(const char* source, const char* destination, int block_size,
                      char* error = nullptr, int error_size = 0);
