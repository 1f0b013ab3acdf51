// SPDX-License-Identifier: MIT
// The ELF reader: what it finds in a well-formed file, and that every
// table pointing outside the file, or a file of another kind, is refused
// as a whole.
#include "zdelta/exe/elf_image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "tests/support/elf_builder.h"

namespace {

using elf_fixture::Bytes;
using elf_fixture::kBase;
using elf_fixture::PutLe64;
using zdelta::exe::ElfImage;
using zdelta::exe::ReadElfImage;

// Expects one loadable segment at kBase covering the whole file, with 0x1000 more bytes in memory
// than in the file. It also expects five sections, of which 1, 3 and 4 are PROGBITS, RELA and
// RELR.
TEST(ElfImage, ReadsSegmentsAndSections) {
  elf_fixture::Layout layout;
  const Bytes file = elf_fixture::MakeElf(Bytes(32, 0x90), Bytes(16, 1), {{kBase + 0x140, 8, 5}},
                                          {kBase + 0x140}, 0x1000, &layout);
  ElfImage image;
  ASSERT_TRUE(ReadElfImage(file, &image));
  ASSERT_EQ(image.loads.size(), 1u);
  EXPECT_EQ(image.loads[0].vaddr, kBase);
  EXPECT_EQ(image.loads[0].filesz, file.size());
  EXPECT_EQ(image.loads[0].memsz, file.size() + 0x1000);
  ASSERT_EQ(image.sections.size(), 5u);
  EXPECT_EQ(image.sections[1].type, zdelta::exe::kShtProgbits);
  EXPECT_EQ(image.sections[1].offset, layout.text_offset);
  EXPECT_EQ(image.sections[3].type, zdelta::exe::kShtRela);
  EXPECT_EQ(image.sections[4].type, zdelta::exe::kShtRelr);

  // Inside the segment an address maps to its offset by subtracting kBase, and the reverse adds
  // it: kBase + 0x123 is offset 0x123.
  EXPECT_EQ(image.OffsetOf(kBase + 0x123), 0x123u);
  EXPECT_EQ(image.AddressOf(0x123), kBase + 0x123);
  // Zero fill has no file bytes; outside every segment there is nothing.
  EXPECT_FALSE(image.OffsetOf(kBase + file.size()));
  // The address one below the segment's start, and then an offset equal to the file size, fall
  // outside every segment's file bytes.
  EXPECT_FALSE(image.OffsetOf(kBase - 1));
  EXPECT_FALSE(image.AddressOf(file.size()));
}

TEST(ElfImage, ReadsTheProgramsOfThisMachine) {
  // The running test binary serves as a real program. It must show at least two loadable segments
  // and an executable PROGBITS section.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  const Bytes self((std::istreambuf_iterator<char>(in)), {});
  ElfImage image;
  ASSERT_TRUE(ReadElfImage(self, &image));
  EXPECT_GE(image.loads.size(), 2u);
  bool has_code = false;
  for (const auto& s : image.sections)
    has_code |= s.type == zdelta::exe::kShtProgbits && (s.flags & zdelta::exe::kShfExecinstr);
  EXPECT_TRUE(has_code);
}

TEST(ElfImage, RefusesWhatItDoesNotFullyUnderstand) {
  const Bytes good = elf_fixture::MakeElf(Bytes(32, 0x90), Bytes(16, 1));
  // e_shoff, the offset of the section header table, is read from the good file so that the
  // section cases can damage entries inside that table.
  const uint64_t shoff = elf_fixture::Le64(good, 40);
  // Offsets are either ELF64 header fields or entries the header points to. The header fields are
  // 4 class, 5 data encoding, 16 type, 18 machine, 32 program header offset, 40 section header
  // offset, 54 program header entry size and 60 section count. The entries are the first program
  // header at 64 (+16 vaddr, +32 filesz, +40 memsz) and the second section header at shoff + 64
  // (+24 offset, +32 size).
  const struct {
    const char* what;
    std::function<void(Bytes*)> damage;
  } cases[] = {
      {"32-bit class", [](Bytes* b) { (*b)[4] = 1; }},
      {"big-endian", [](Bytes* b) { (*b)[5] = 2; }},
      {"another machine", [](Bytes* b) { (*b)[18] = 183; }},
      {"relocatable object", [](Bytes* b) { (*b)[16] = 1; }},
      {"program headers past the end", [](Bytes* b) { PutLe64(b, 32, b->size() - 10); }},
      {"odd program header size", [](Bytes* b) { (*b)[54] = 32; }},
      {"segment past the end", [](Bytes* b) { PutLe64(b, 64 + 32, b->size() + 1); }},
      {"file part larger than memory part", [](Bytes* b) { PutLe64(b, 64 + 40, 1); }},
      {"segment wrapping the address space",
       [](Bytes* b) { PutLe64(b, 64 + 16, UINT64_MAX - 10); }},
      {"no section headers", [](Bytes* b) { (*b)[60] = 0; }},
      {"section headers past the end", [shoff](Bytes* b) { PutLe64(b, 40, shoff + 8); }},
      {"section past the end", [shoff](Bytes* b) { PutLe64(b, shoff + 64 + 32, b->size()); }},
      {"section offset wrapping", [shoff](Bytes* b) { PutLe64(b, shoff + 64 + 24, UINT64_MAX); }},
      {"truncated header", [](Bytes* b) { b->resize(40); }},
  };
  ElfImage image;
  // The undamaged file must pass first, which also fills image. Each refusal below is then shown
  // to leave image empty rather than half-filled.
  ASSERT_TRUE(ReadElfImage(good, &image));
  for (const auto& c : cases) {
    Bytes file = good;
    c.damage(&file);
    EXPECT_FALSE(ReadElfImage(file, &image)) << c.what;
    EXPECT_TRUE(image.loads.empty() && image.sections.empty()) << c.what;
  }
}

TEST(ElfImage, RefusesOverlappingSegments) {
  // A second PT_LOAD made from the first, placed over it.
  Bytes file = elf_fixture::MakeElf(Bytes(32, 0x90), {});
  // Bytes 64 to 120 are the first 56-byte program header. The table is moved to the end of the
  // file with e_phnum 1. Appending a second copy then makes two identical segments that overlap.
  Bytes second(file.begin() + 64, file.begin() + 120);
  const size_t at = file.size();
  file.insert(file.end(), second.begin(), second.end());
  PutLe64(&file, 32, at);
  file[56] = 1;
  ElfImage image;
  ASSERT_TRUE(ReadElfImage(file, &image));  // the moved table alone is fine
  file.insert(file.end(), second.begin(), second.end());
  file[56] = 2;
  EXPECT_FALSE(ReadElfImage(file, &image));
}

}  // namespace
