// SPDX-License-Identifier: MIT
#include "zdelta/exe/relocations.h"

#include "zdelta/exe/little_endian.h"

namespace zdelta::exe {

void ForEachRela(std::span<const unsigned char> file, const ElfImage& image,
                 const std::function<void(const RelaEntry&)>& visit) {
  for (const Section& s : image.sections) {
    if (s.type != kShtRela || s.entsize != kRelaEntrySize) continue;
    for (uint64_t at = s.offset; s.offset + s.size - at >= kRelaEntrySize; at += kRelaEntrySize) {
      const unsigned char* p = file.data() + at;
      const uint64_t info = GetU64(p + 8);
      visit({at, GetU64(p), static_cast<uint32_t>(info), GetU64(p + 16)});
    }
  }
}

void ForEachRelrAddressEntry(
    std::span<const unsigned char> file, const ElfImage& image,
    const std::function<void(uint64_t entry_offset, uint64_t address)>& visit) {
  for (const Section& s : image.sections) {
    if (s.type != kShtRelr || s.entsize != 8) continue;
    for (uint64_t at = s.offset; s.offset + s.size - at >= 8; at += 8) {
      const uint64_t entry = GetU64(file.data() + at);
      if ((entry & 1) == 0) visit(at, entry);
    }
  }
}

void ForEachRelrAddress(std::span<const unsigned char> file, const ElfImage& image,
                        const std::function<void(uint64_t address)>& visit) {
  for (const Section& s : image.sections) {
    if (s.type != kShtRelr || s.entsize != 8) continue;
    // An address entry (even) relocates one word and sets the base; a
    // bitmap entry (odd) relocates, for each bit 1..63 set, the word that
    // many words minus one past the base, then moves the base 63 words on.
    uint64_t base = 0;
    bool have_base = false;
    for (uint64_t at = s.offset; s.offset + s.size - at >= 8; at += 8) {
      const uint64_t entry = GetU64(file.data() + at);
      if ((entry & 1) == 0) {
        visit(entry);
        base = entry + 8;
        have_base = true;
        continue;
      }
      if (!have_base) return;  // a bitmap needs an address before it
      for (unsigned bit = 1; bit < 64; ++bit) {
        if (entry >> bit & 1) visit(base + (bit - 1) * 8);
      }
      base += 63 * 8;
    }
  }
}

}  // namespace zdelta::exe
