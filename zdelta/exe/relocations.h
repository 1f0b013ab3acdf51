// SPDX-License-Identifier: MIT
// The dynamic relocation tables of an ELF file as the projection reads
// them: RELA entries (where each sits in the file, what it relocates) and
// the addresses a RELR table lists. Only sections that lie inside the file
// are read (ReadElfImage checked that); malformed sizes end a table early.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "zdelta/exe/elf_image.h"

namespace zdelta::exe {

inline constexpr uint32_t kRelocRelative = 8;
inline constexpr uint32_t kRelocIrelative = 37;
inline constexpr size_t kRelaEntrySize = 24;

struct RelaEntry {
  uint64_t entry_offset = 0;  // file offset of the 24-byte entry
  uint64_t address = 0;       // r_offset: where the relocation applies
  uint32_t type = 0;
  uint64_t addend = 0;  // r_addend, as the unsigned 64 bits stored
};

// Calls `visit` for every entry of every SHT_RELA section, in file order.
// The tables are read a piece at a time; a read that fails ends the walk
// (file.failed() then says so).
void ForEachRela(FileBytes& file, const ElfImage& image,
                 const std::function<void(const RelaEntry&)>& visit);
void ForEachRela(std::span<const unsigned char> file, const ElfImage& image,
                 const std::function<void(const RelaEntry&)>& visit);

// Calls `visit` with every address a SHT_RELR section lists, in order.
void ForEachRelrAddress(FileBytes& file, const ElfImage& image,
                        const std::function<void(uint64_t address)>& visit);
void ForEachRelrAddress(std::span<const unsigned char> file, const ElfImage& image,
                        const std::function<void(uint64_t address)>& visit);

// Calls `visit` with the file offset and value of every address entry (not
// bitmap) of every SHT_RELR section.
void ForEachRelrAddressEntry(
    FileBytes& file, const ElfImage& image,
    const std::function<void(uint64_t entry_offset, uint64_t address)>& visit);
void ForEachRelrAddressEntry(
    std::span<const unsigned char> file, const ElfImage& image,
    const std::function<void(uint64_t entry_offset, uint64_t address)>& visit);

}  // namespace zdelta::exe
