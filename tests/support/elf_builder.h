// SPDX-License-Identifier: MIT
// Small x86-64 ELF files built byte by byte for the tests: one PT_LOAD
// segment mapping the whole file at kBase, a .text section, a .data
// section and optional RELA and RELR tables, then the section headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace elf_fixture {

using Bytes = std::vector<unsigned char>;

inline constexpr uint64_t kBase = 0x400000;
inline constexpr uint64_t kTextOffset = 0x100;

struct Rela {
  uint64_t address;
  uint32_t type;
  uint64_t addend;
};

struct Layout {
  uint64_t text_offset = 0, data_offset = 0, rela_offset = 0, relr_offset = 0, section_headers = 0;
};

// The file with `text` at kTextOffset and `data` after it (8-aligned).
// `bss` bytes of zero fill follow the file part of the segment.
Bytes MakeElf(const Bytes& text, const Bytes& data, const std::vector<Rela>& rela = {},
              const std::vector<uint64_t>& relr = {}, uint64_t bss = 0, Layout* layout = nullptr);

// A program of `calls` direct calls into 64 functions at the end of its
// text, with `inserted` bytes of new code in the middle: every call in the
// first half has another displacement than with none inserted.
Bytes ProgramOfCalls(size_t calls, size_t inserted);

void PutLe32(Bytes* b, size_t at, uint32_t v);
void PutLe64(Bytes* b, size_t at, uint64_t v);
uint32_t Le32(const Bytes& b, size_t at);
uint64_t Le64(const Bytes& b, size_t at);

}  // namespace elf_fixture
