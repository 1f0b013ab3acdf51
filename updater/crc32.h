// CRC-32 with the parameters bzip2 uses for its block checksums: polynomial
// 0x04C11DB7, not reflected, initial value 0xFFFFFFFF, final complement.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t crc32_bzip2(const unsigned char* data, size_t length);
