// SPDX-License-Identifier: MIT
// The projection: an old file whose code and data moved by an insertion
// projects to bytes equal to the new file's wherever the alignment maps
// them, each kind touches only its own references, and the alignment's
// runs are not trusted.
#include "zdelta/exe/projection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/support/elf_builder.h"
#include "zdelta/plan.h"

namespace {

using elf_fixture::Bytes;
using elf_fixture::kBase;
using elf_fixture::Le32;
using elf_fixture::Le64;
using elf_fixture::PutLe32;
using elf_fixture::PutLe64;
using zdelta::exe::AlignedRun;
using zdelta::exe::ProjectOldFile;

constexpr uint64_t kInsertAt = 0x20;  // in .text, between the call and its target
constexpr uint64_t kInserted = 16;
constexpr uint64_t kBssGap = 0x10;  // of the bss word past the file part

// One version of a small program: a call to a function at text+0x40 past
// `pad` bytes of padding, a RIP-relative lea of a data word, a RIP-relative
// load of a bss word, a data word that a RELATIVE relocation and the RELR
// table each point at the function.
struct Program {
  Bytes file;
  elf_fixture::Layout layout;
};

Program Build(uint64_t pad) {
  Bytes text(0x60 + pad, 0x90);
  const uint64_t function = 0x40 + pad;
  Program p;
  // First pass for the layout, second with the addresses in place.
  for (int pass = 0; pass < 2; ++pass) {
    const uint64_t text_v = kBase + elf_fixture::kTextOffset;
    const uint64_t data_v = kBase + p.layout.data_offset;
    text[0] = 0xE8;
    PutLe32(&text, 1, static_cast<uint32_t>(function - 5));
    text[5] = 0x48, text[6] = 0x8D, text[7] = 0x05;  // lea rax,[rip+d]
    PutLe32(&text, 8, static_cast<uint32_t>(data_v - (text_v + 12)));
    text[12] = 0x8B, text[13] = 0x05;  // mov eax,[rip+d], a bss word
    const uint64_t bss_v = kBase + p.file.size() + kBssGap;
    PutLe32(&text, 14, static_cast<uint32_t>(bss_v - (text_v + 18)));
    text[function] = 0xC3;
    Bytes data(16, 0);
    PutLe64(&data, 0, text_v + function);
    PutLe64(&data, 8, text_v + function);
    p.file = elf_fixture::MakeElf(text, data, {{data_v + 8, 8, text_v + function}}, {data_v}, 0x100,
                                  &p.layout);
  }
  return p;
}

// The alignment of the old program with the one that has kInserted bytes
// more at kInsertAt of its text.
std::vector<AlignedRun> Runs(const Program& old_p) {
  const uint64_t cut = elf_fixture::kTextOffset + kInsertAt;
  return {{0, 0, cut}, {cut, cut + kInserted, old_p.layout.section_headers - cut}};
}

TEST(Projection, MatchesTheNewFileWhereTheAlignmentMapsIt) {
  const Program old_p = Build(0), new_p = Build(kInserted);
  zdelta::exe::ElfImage new_image;
  ASSERT_TRUE(zdelta::exe::ReadElfImage(new_p.file, &new_image));
  Bytes projected;
  ASSERT_TRUE(ProjectOldFile(old_p.file, Runs(old_p), new_image.loads,
                             zdelta::exe::kAllProjectionKinds, &projected));
  ASSERT_EQ(projected.size(), old_p.file.size());
  // The old file differs from the new one in every reference; the
  // projection in none, from the text to the end of the tables.
  size_t differ_before = 0;
  for (const AlignedRun& r : Runs(old_p)) {
    for (uint64_t i = std::max<uint64_t>(r.old_start, elf_fixture::kTextOffset);
         i < r.old_start + r.length; ++i) {
      EXPECT_EQ(projected[i], new_p.file[r.new_start + (i - r.old_start)]) << "offset " << i;
      differ_before += old_p.file[i] != new_p.file[r.new_start + (i - r.old_start)];
    }
  }
  // One byte of each of the eight references.
  EXPECT_GE(differ_before, 8u);
}

TEST(Projection, EachKindRewritesOnlyItsReferences) {
  const Program old_p = Build(0), new_p = Build(kInserted);
  zdelta::exe::ElfImage new_image;
  ASSERT_TRUE(zdelta::exe::ReadElfImage(new_p.file, &new_image));
  const uint64_t text = elf_fixture::kTextOffset;
  const uint64_t data = old_p.layout.data_offset, rela = old_p.layout.rela_offset;
  const struct {
    uint32_t kind;
    std::vector<uint64_t> changed;  // first bytes of the fields it rewrites
  } cases[] = {
      {zdelta::exe::kProjectBranches, {text + 1}},
      {zdelta::exe::kProjectRip, {text + 8, text + 14}},
      // r_offset, r_addend and the word the addend is also left in.
      {zdelta::exe::kProjectRela, {data + 8, rela, rela + 16}},
      // The word it lists, and the address entry itself.
      {zdelta::exe::kProjectRelr, {data, old_p.layout.relr_offset}},
  };
  for (const auto& c : cases) {
    Bytes projected;
    ASSERT_TRUE(ProjectOldFile(old_p.file, Runs(old_p), new_image.loads, c.kind, &projected));
    std::vector<uint64_t> changed;
    for (size_t i = 0; i < projected.size(); ++i) {
      if (projected[i] != old_p.file[i] && (changed.empty() || i >= changed.back() + 4))
        changed.push_back(i);
    }
    EXPECT_EQ(changed, c.changed) << "kind " << c.kind;
  }
}

TEST(Projection, LongRunsOutweighShortOnesOverTheSameBytes) {
  // A generator may also match a few bytes from the middle of a region
  // that moved as a whole; those must not move the references around them.
  const Program old_p = Build(0), new_p = Build(kInserted);
  zdelta::exe::ElfImage new_image;
  ASSERT_TRUE(zdelta::exe::ReadElfImage(new_p.file, &new_image));
  std::vector<AlignedRun> runs = Runs(old_p);
  runs.push_back({elf_fixture::kTextOffset + 0x30, 0x10, 8});
  Bytes with_noise, without;
  ASSERT_TRUE(ProjectOldFile(old_p.file, runs, new_image.loads, zdelta::exe::kAllProjectionKinds,
                             &with_noise));
  ASSERT_TRUE(ProjectOldFile(old_p.file, Runs(old_p), new_image.loads,
                             zdelta::exe::kAllProjectionKinds, &without));
  EXPECT_EQ(with_noise, without);
}

TEST(Projection, RefusesOtherFilesAndUnknownKinds) {
  const Program old_p = Build(0);
  Bytes projected{1, 2, 3};
  Bytes not_elf(old_p.file);
  not_elf[18] = 3;  // i386
  EXPECT_FALSE(
      ProjectOldFile(not_elf, Runs(old_p), {}, zdelta::exe::kAllProjectionKinds, &projected));
  EXPECT_FALSE(ProjectOldFile(old_p.file, Runs(old_p), {}, 16, &projected));
  EXPECT_EQ(projected, (Bytes{1, 2, 3}));
}

TEST(Projection, RunsOutsideTheFileAreIgnored) {
  const Program old_p = Build(0);
  const uint64_t size = old_p.file.size();
  const std::vector<AlignedRun> hostile = {
      {size, 0, 1}, {size - 4, 0, 8}, {0, UINT64_MAX - 4, 100}, {0, 0, UINT64_MAX}, {1, 1, 0}};
  Bytes projected;
  ASSERT_TRUE(
      ProjectOldFile(old_p.file, hostile, {}, zdelta::exe::kAllProjectionKinds, &projected));
  // With nothing usable and no new segments, nothing maps: no reference
  // is rewritten.
  EXPECT_EQ(projected, old_p.file);
}

TEST(Projection, SameInputsSameProjection) {
  const Program old_p = Build(0), new_p = Build(kInserted);
  zdelta::exe::ElfImage new_image;
  ASSERT_TRUE(zdelta::exe::ReadElfImage(new_p.file, &new_image));
  std::vector<AlignedRun> runs = Runs(old_p), reversed(runs.rbegin(), runs.rend());
  Bytes a, b;
  ASSERT_TRUE(ProjectOldFile(old_p.file, runs, new_image.loads, 15, &a));
  ASSERT_TRUE(ProjectOldFile(old_p.file, reversed, new_image.loads, 15, &b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(Le32(a, elf_fixture::kTextOffset + 1), 0x40 + kInserted - 5);
  EXPECT_EQ(Le64(a, old_p.layout.data_offset), kBase + elf_fixture::kTextOffset + 0x40 + kInserted);
}

}  // namespace

namespace {

// The table the applier projects with: the same whatever the window the
// code is decoded through (an instruction may straddle two), and applied to
// the old file in pieces of any size (a reference may straddle two) it gives
// ProjectOldFile's bytes.
TEST(Projection, TableDoesNotDependOnHowTheFileIsRead) {
  const Bytes old_file = elf_fixture::ProgramOfCalls(700, 0);
  const Bytes new_file = elf_fixture::ProgramOfCalls(700, 48);
  zdelta::DeltaPlan plan;
  ASSERT_TRUE(zdelta::PlanDelta(old_file, new_file, &plan));
  std::vector<AlignedRun> runs;
  uint64_t old_pos = 0, new_pos = 0;
  for (const ControlTriple& t : plan.controls) {
    if (t.diff_count > 0) runs.push_back({old_pos, new_pos, t.diff_count});
    old_pos += static_cast<int64_t>(t.diff_count) + t.source_seek;
    new_pos += uint64_t{t.diff_count} + t.extra_count;
  }
  zdelta::exe::ElfImage new_image;
  ASSERT_TRUE(zdelta::exe::ReadElfImage(new_file, &new_image));
  Bytes projected;
  ASSERT_TRUE(ProjectOldFile(old_file, runs, new_image.loads, zdelta::exe::kAllProjectionKinds,
                             &projected));
  ASSERT_NE(projected, old_file);

  zdelta::exe::MemoryBytes bytes(old_file);
  std::vector<zdelta::exe::Reference> whole;
  ASSERT_TRUE(zdelta::exe::CollectReferences(bytes, runs, new_image.loads,
                                             zdelta::exe::kAllProjectionKinds, &whole));
  EXPECT_GT(whole.size(), 100u);  // the references the insertion moved
  for (size_t window : {16, 17, 33, 4096}) {
    std::vector<zdelta::exe::Reference> table;
    ASSERT_TRUE(zdelta::exe::CollectReferences(bytes, runs, new_image.loads,
                                               zdelta::exe::kAllProjectionKinds, &table, window));
    EXPECT_TRUE(table == whole) << "window " << window;
  }
  for (size_t piece : {1, 3, 7, 4096}) {
    Bytes pieces = old_file;
    for (size_t at = 0; at < pieces.size(); at += piece) {
      zdelta::exe::ApplyReferences(whole, at, pieces.data() + at,
                                   std::min(piece, pieces.size() - at));
    }
    EXPECT_TRUE(pieces == projected) << "pieces of " << piece;
  }
}

}  // namespace
