// SPDX-License-Identifier: MIT
// The checksum a ZDELTA10 patch records of the file it applies to.
#pragma once

#include <cstddef>
#include <cstdint>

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
