// SPDX-License-Identifier: MIT
#include "tests/support/elf_builder.h"

#include <algorithm>
#include <iterator>

namespace elf_fixture {

// Little-endian write with unchecked indexing; the caller must have at least at + 4 bytes in b.
void PutLe32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void PutLe64(Bytes* b, size_t at, uint64_t v) {
  PutLe32(b, at, static_cast<uint32_t>(v));
  PutLe32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
uint32_t Le32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}
// The low word comes first, matching PutLe64.
uint64_t Le64(const Bytes& b, size_t at) { return Le32(b, at) | uint64_t{Le32(b, at + 4)} << 32; }

namespace {

// Rounds up to a multiple of 8: 13 gives 16 and 16 stays 16.
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Fills one 64-byte ELF64 section header. The name and the link, info and alignment fields stay
// zero. The address is kBase plus the offset because the single segment maps the file from offset
// 0 at kBase.
void PutSection(Bytes* b, size_t at, uint32_t type, uint64_t flags, uint64_t offset, uint64_t size,
                uint64_t entsize) {
  PutLe32(b, at + 4, type);
  PutLe64(b, at + 8, flags);
  PutLe64(b, at + 16, kBase + offset);
  PutLe64(b, at + 24, offset);
  PutLe64(b, at + 32, size);
  PutLe64(b, at + 56, entsize);
}

}  // namespace

Bytes MakeElf(const Bytes& text, const Bytes& data, const std::vector<Rela>& rela,
              const std::vector<uint64_t>& relr, uint64_t bss, Layout* layout) {
  // Example: 10 text bytes put data at Align8(0x10A) = 0x110, 64 data bytes put RELA at 0x150, 2
  // RELA entries put RELR at 0x180, and 1 RELR entry puts the headers at 0x188. The 24- and 8-byte
  // entries keep 8-alignment, so no more padding is needed.
  Layout l;
  l.text_offset = kTextOffset;
  l.data_offset = Align8(l.text_offset + text.size());
  l.rela_offset = Align8(l.data_offset + data.size());
  l.relr_offset = l.rela_offset + rela.size() * 24;
  l.section_headers = l.relr_offset + relr.size() * 8;
  constexpr int kSections = 5;  // null, .text, .data, .rela.dyn, .relr.dyn
  // The buffer starts zeroed, so section header 0 is the null header, and every field not written
  // stays 0.
  Bytes b(l.section_headers + kSections * 64, 0);

  const unsigned char ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::copy(std::begin(ident), std::end(ident), b.begin());
  b[16] = 3;   // ET_DYN
  b[18] = 62;  // EM_X86_64
  // e_version is 1. Below, 52 to 60 hold the header size 64, the program header size 56, one
  // program header, the section header size 64 and the section count.
  PutLe32(&b, 20, 1);
  PutLe64(&b, 32, 64);  // program headers right after this header
  PutLe64(&b, 40, l.section_headers);
  b[52] = 64;
  b[54] = 56;
  b[56] = 1;
  b[58] = 64;
  b[60] = kSections;

  PutLe32(&b, 64, 1);  // PT_LOAD
  // Flags 7 make the segment readable, writable and executable. It maps file offset 0 at kBase;
  // its memory size exceeds the file size by bss.
  PutLe32(&b, 68, 7);
  PutLe64(&b, 64 + 8, 0);
  PutLe64(&b, 64 + 16, kBase);
  PutLe64(&b, 64 + 24, kBase);
  PutLe64(&b, 64 + 32, b.size());
  PutLe64(&b, 64 + 40, b.size() + bss);

  std::copy(text.begin(), text.end(), b.begin() + l.text_offset);
  std::copy(data.begin(), data.end(), b.begin() + l.data_offset);
  for (size_t i = 0; i < rela.size(); ++i) {
    const size_t at = l.rela_offset + i * 24;
    PutLe64(&b, at, rela[i].address);
    PutLe64(&b, at + 8, rela[i].type);
    PutLe64(&b, at + 16, rela[i].addend);
  }
  for (size_t i = 0; i < relr.size(); ++i) PutLe64(&b, l.relr_offset + i * 8, relr[i]);

  const size_t sh = l.section_headers;
  PutSection(&b, sh + 64, 1, 6, l.text_offset, text.size(), 0);  // PROGBITS, ALLOC|EXEC
  // .data is PROGBITS with flags WRITE|ALLOC (3). The RELA (type 4) and RELR (type 19) tables are
  // ALLOC (2) with 24- and 8-byte entries.
  PutSection(&b, sh + 128, 1, 3, l.data_offset, data.size(), 0);
  PutSection(&b, sh + 192, 4, 2, l.rela_offset, rela.size() * 24, 24);
  PutSection(&b, sh + 256, 19, 2, l.relr_offset, relr.size() * 8, 8);
  if (layout) *layout = l;
  return b;
}

// Each call is E8 followed by a little-endian displacement measured from the end of the 5-byte
// instruction. The functions start 64 bytes after the calls and the filler. An LCG seeded with 7
// picks one of 64 functions spaced 16 bytes apart, giving the same targets on every run. Inserting
// bytes moves the functions, so calls placed before the filler change their displacement, while
// later calls move with their targets and keep it. Example: calls 4 and inserted 0 put the
// functions at 84, and the first call, ending at 5, gets displacement 79 + 16k.
Bytes ProgramOfCalls(size_t calls, size_t inserted) {
  Bytes text;
  const size_t functions_at = calls * 5 + inserted + 64;
  uint32_t seed = 7;
  for (size_t i = 0; i < calls; ++i) {
    if (i == calls / 2) text.insert(text.end(), inserted, 0xCC);
    seed = seed * 1103515245 + 12345;
    const size_t target = functions_at + (seed >> 16) % 64 * 16;
    text.push_back(0xE8);
    const size_t end = text.size() + 4;
    for (int b = 0; b < 4; ++b)
      text.push_back(static_cast<unsigned char>((target - end) >> (8 * b)));
  }
  // Fills the 64-byte gap and all 64 function bodies with 0xC3.
  text.resize(functions_at + 64 * 16, 0xC3);
  return MakeElf(text, Bytes(64, 1));
}

}  // namespace elf_fixture
