// SPDX-License-Identifier: MIT
// The relocation readers: RELA entries as stored, and the addresses a RELR
// table's address and bitmap entries stand for.
#include "zdelta/exe/relocations.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/elf_builder.h"

namespace {

using elf_fixture::Bytes;
using elf_fixture::kBase;
using zdelta::exe::ElfImage;

TEST(Relocations, RelaEntriesInFileOrder) {
  elf_fixture::Layout layout;
  const Bytes file = elf_fixture::MakeElf(
      Bytes(16, 0x90), Bytes(16, 0),
      {{kBase + 0x200, 8, kBase + 0x100}, {kBase + 0x208, 6, 0}, {kBase + 0x210, 37, 0x1234}}, {},
      0, &layout);
  ElfImage image;
  ASSERT_TRUE(zdelta::exe::ReadElfImage(file, &image));
  std::vector<zdelta::exe::RelaEntry> seen;
  zdelta::exe::ForEachRela(file, image, [&](const auto& e) { seen.push_back(e); });
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i].entry_offset, layout.rela_offset + 24 * i);
  EXPECT_EQ(seen[0].address, kBase + 0x200);
  EXPECT_EQ(seen[0].type, zdelta::exe::kRelocRelative);
  EXPECT_EQ(seen[0].addend, kBase + 0x100);
  EXPECT_EQ(seen[1].type, 6u);
  EXPECT_EQ(seen[2].type, zdelta::exe::kRelocIrelative);
  EXPECT_EQ(seen[2].addend, 0x1234u);
}

std::vector<uint64_t> RelrAddresses(const std::vector<uint64_t>& table, uint64_t entsize = 8) {
  elf_fixture::Layout layout;
  Bytes file = elf_fixture::MakeElf(Bytes(16, 0x90), {}, {}, table, 0, &layout);
  elf_fixture::PutLe64(&file, layout.section_headers + 4 * 64 + 56, entsize);
  ElfImage image;
  EXPECT_TRUE(zdelta::exe::ReadElfImage(file, &image));
  std::vector<uint64_t> seen;
  zdelta::exe::ForEachRelrAddress(file, image, [&](uint64_t a) { seen.push_back(a); });
  return seen;
}

TEST(Relocations, RelrAddressesAndBitmaps) {
  const uint64_t a = kBase + 0x1000;
  // After the address entry the base is a + 8; bit i of a bitmap stands for
  // base + 8 * (i - 1); every bitmap moves the base 63 words on.
  const uint64_t bits_1_3_63 = (uint64_t{1} << 63) | (1 << 3) | (1 << 1) | 1;
  EXPECT_EQ(RelrAddresses({a, bits_1_3_63, 0b101}),
            (std::vector<uint64_t>{a, a + 8, a + 24, a + 8 + 62 * 8, a + 8 + 63 * 8 + 8}));
  // A new address entry starts over from it.
  EXPECT_EQ(RelrAddresses({a, 0b11, a + 0x100}), (std::vector<uint64_t>{a, a + 8, a + 0x100}));
  // A bitmap with no address before it means nothing; the table ends there.
  EXPECT_TRUE(RelrAddresses({0b11, a}).empty());
  // A table of another entry size is not a RELR table this reader knows.
  EXPECT_TRUE(RelrAddresses({a}, 4).empty());
}

TEST(Relocations, RelrAddressEntriesWhereTheySit) {
  const uint64_t a = kBase + 0x1000;
  elf_fixture::Layout layout;
  const Bytes file =
      elf_fixture::MakeElf(Bytes(16, 0x90), {}, {}, {a, 0b11, a + 0x100}, 0, &layout);
  ElfImage image;
  ASSERT_TRUE(zdelta::exe::ReadElfImage(file, &image));
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  zdelta::exe::ForEachRelrAddressEntry(file, image,
                                       [&](uint64_t at, uint64_t v) { seen.emplace_back(at, v); });
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{
                      {layout.relr_offset, a}, {layout.relr_offset + 16, a + 0x100}}));
}

}  // namespace
