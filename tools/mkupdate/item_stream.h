// SPDX-License-Identifier: MIT
// Decoding of whole items in memory (bzip2, xz or zstd, told apart by
// their first bytes), for the tools that read back what they made.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace mkupdate {

// Decompresses one whole item; false when it is damaged or truncated, or
// has bytes after its end.
bool Decompress(std::span<const unsigned char> data, std::vector<unsigned char>* out);

// True when `data` starts like a bzip2, xz or zstd stream.
bool LooksCompressed(std::span<const unsigned char> data);

}  // namespace mkupdate
