// SPDX-License-Identifier: MIT
// The checksum a ZDELTA10 patch records of the file it applies to.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 with the parameters bzip2 uses for its block checksums: polynomial
// 0x04C11DB7, not reflected, initial value 0xFFFFFFFF, final complement.
// Patch actions check a source file against the header's source_crc32 with it.
uint32_t crc32_bzip2(const unsigned char* data, size_t length);
