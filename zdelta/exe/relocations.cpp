// SPDX-License-Identifier: MIT
#include "zdelta/exe/relocations.h"

#include <algorithm>
#include <vector>

#include "zdelta/exe/little_endian.h"

namespace zdelta::exe {
namespace {

// Entries read at a time: a table of any size takes this much memory.
constexpr uint64_t kEntriesPerRead = 4096;

// Calls `visit` with the file offset and bytes of each whole `entry_size`
// entry of section `s`, in order; stops when it returns false or a read
// fails.
void ForEachEntry(FileBytes& file, const Section& s, size_t entry_size,
                  const std::function<bool(uint64_t at, const unsigned char* entry)>& visit) {
  std::vector<unsigned char> buffer;
  const uint64_t entries = s.size / entry_size;
  for (uint64_t first = 0; first < entries; first += kEntriesPerRead) {
    const uint64_t count = std::min(kEntriesPerRead, entries - first);
    buffer.resize(count * entry_size);
    const uint64_t at = s.offset + first * entry_size;
    if (!file.Read(at, buffer.size(), buffer.data())) return;
    for (uint64_t i = 0; i < count; ++i) {
      if (!visit(at + i * entry_size, buffer.data() + i * entry_size)) return;
    }
  }
}

}  // namespace

void ForEachRela(FileBytes& file, const ElfImage& image,
                 const std::function<void(const RelaEntry&)>& visit) {
  for (const Section& s : image.sections) {
    if (s.type != kShtRela || s.entsize != kRelaEntrySize) continue;
    ForEachEntry(file, s, kRelaEntrySize, [&](uint64_t at, const unsigned char* p) {
      const uint64_t info = GetU64(p + 8);
      visit({at, GetU64(p), static_cast<uint32_t>(info), GetU64(p + 16)});
      return true;
    });
  }
}

void ForEachRelrAddressEntry(
    FileBytes& file, const ElfImage& image,
    const std::function<void(uint64_t entry_offset, uint64_t address)>& visit) {
  for (const Section& s : image.sections) {
    if (s.type != kShtRelr || s.entsize != 8) continue;
    ForEachEntry(file, s, 8, [&](uint64_t at, const unsigned char* p) {
      const uint64_t entry = GetU64(p);
      if ((entry & 1) == 0) visit(at, entry);
      return true;
    });
  }
}

void ForEachRelrAddress(FileBytes& file, const ElfImage& image,
                        const std::function<void(uint64_t address)>& visit) {
  bool malformed = false;
  for (const Section& s : image.sections) {
    if (malformed) return;
    if (s.type != kShtRelr || s.entsize != 8) continue;
    // An address entry (even) relocates one word and sets the base; a
    // bitmap entry (odd) relocates, for each bit 1..63 set, the word that
    // many words minus one past the base, then moves the base 63 words on.
    uint64_t base = 0;
    bool have_base = false;
    ForEachEntry(file, s, 8, [&](uint64_t, const unsigned char* p) {
      const uint64_t entry = GetU64(p);
      if ((entry & 1) == 0) {
        visit(entry);
        base = entry + 8;
        have_base = true;
        return true;
      }
      if (!have_base) {  // a bitmap needs an address before it: no more tables
        malformed = true;
        return false;
      }
      for (unsigned bit = 1; bit < 64; ++bit) {
        if (entry >> bit & 1) visit(base + (bit - 1) * 8);
      }
      base += 63 * 8;
      return true;
    });
  }
}

void ForEachRela(std::span<const unsigned char> file, const ElfImage& image,
                 const std::function<void(const RelaEntry&)>& visit) {
  MemoryBytes bytes(file);
  ForEachRela(bytes, image, visit);
}

void ForEachRelrAddress(std::span<const unsigned char> file, const ElfImage& image,
                        const std::function<void(uint64_t address)>& visit) {
  MemoryBytes bytes(file);
  ForEachRelrAddress(bytes, image, visit);
}

void ForEachRelrAddressEntry(
    std::span<const unsigned char> file, const ElfImage& image,
    const std::function<void(uint64_t entry_offset, uint64_t address)>& visit) {
  MemoryBytes bytes(file);
  ForEachRelrAddressEntry(bytes, image, visit);
}

}  // namespace zdelta::exe
