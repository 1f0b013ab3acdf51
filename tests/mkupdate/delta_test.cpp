// SPDX-License-Identifier: MIT
// The delta generator: every patch must rebuild the new file exactly through
// the updater's own applier, carry the right header, and stay small when
// the files are alike.
#include "tools/mkupdate/delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/raii.h"
#include "tests/support/test_support.h"
#include "tests/support/zdelta_builder.h"
#include "tools/mkupdate/item_stream.h"
#include "zdelta/apply.h"
#include "zdelta/exe/exe_patch.h"
#include "zdelta/plan.h"
#include "zdelta/zdelta10.h"

namespace {

using Bytes = std::vector<unsigned char>;
using testing_support::ReadFile;

Bytes RandomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  return data;
}

Bytes FromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

uint32_t BigEndian32(const Bytes& data, size_t at) { return test_formats::Be32At(&data[at]); }

// Runs the patch through read_patch_header and apply_patch (or their
// ZDELTX10 forms, by the tag), as the patch action does, and returns what
// they wrote.
Bytes ApplyWithUpdater(const Bytes& old_data, const Bytes& patch) {
  UniqueFile patch_file(tmpfile());
  UniqueFile output(tmpfile());
  EXPECT_EQ(fwrite(patch.data(), 1, patch.size(), patch_file.get()), patch.size());
  fflush(patch_file.get());
  rewind(patch_file.get());
  PatchHeader header;
  ExePatchHeader exe_header;
  const bool exe_form = patch.size() >= 8 && is_exe_patch_tag(patch.data());
  if (exe_form) {
    EXPECT_EQ(read_exe_patch_header(patch_file.get(), &exe_header), OK);
    header = exe_header.base;
  } else {
    EXPECT_EQ(read_patch_header(patch_file.get(), &header), OK);
  }
  EXPECT_EQ(header.source_length, old_data.size());
  EXPECT_EQ(header.source_crc32,
            test_formats::ReferenceCrc(std::string(old_data.begin(), old_data.end())));
  EXPECT_EQ(exe_form ? apply_exe_patch(exe_header, patch_file.get(), old_data.data(), output.get())
                     : apply_patch(&header, patch_file.get(), old_data.data(), output.get()),
            OK);
  fflush(output.get());
  Bytes result(static_cast<size_t>(ftell(output.get())));
  rewind(output.get());
  EXPECT_EQ(fread(result.data(), 1, result.size(), output.get()), result.size());
  return result;
}

Bytes MakeRawPatch(const Bytes& old_data, const Bytes& new_data) {
  Bytes patch;
  std::string error;
  EXPECT_TRUE(mkupdate::MakePatch(old_data, new_data, false, &patch, &error)) << error;
  return patch;
}

// An edited copy: some bytes changed, a block inserted, a block removed,
// the kind of change a rebuild of a program makes.
Bytes Edited(Bytes data, unsigned seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < data.size() / 500; ++i) data[rng() % data.size()] ^= 0x5a;
  const Bytes inserted = RandomBytes(777, seed + 1);
  data.insert(data.begin() + data.size() / 3, inserted.begin(), inserted.end());
  data.erase(data.begin() + 2 * data.size() / 3, data.begin() + 2 * data.size() / 3 + 500);
  return data;
}

Bytes ProgramBytes(const char* path) {
  const std::string text = ReadFile(path);
  return Bytes(text.begin(), text.end());
}

struct RoundTripCase {
  const char* name;
  Bytes old_data;
  Bytes new_data;
};

std::vector<RoundTripCase> RoundTripCases() {
  const Bytes random = RandomBytes(200000, 1);
  const Bytes bzip2_program = ProgramBytes("/usr/bin/bzip2");
  return {
      {"both_empty", {}, {}},
      {"old_empty", {}, RandomBytes(5000, 2)},
      {"new_empty", RandomBytes(5000, 3), {}},
      {"identical", random, random},
      {"nothing_shared", RandomBytes(30000, 4), RandomBytes(40000, 5)},
      {"edited_random", random, Edited(random, 6)},
      {"single_byte_files", {7}, {8}},
      {"repetitive", Bytes(100000, 'a'), Bytes(150000, 'a')},
      {"text_moved_blocks", FromString(std::string(3000, 'x') + "hello world " + "abc"),
       FromString("abc hello world " + std::string(2999, 'x'))},
      {"edited_program", bzip2_program, Edited(bzip2_program, 7)},
      {"two_programs", ProgramBytes("/usr/bin/head"), ProgramBytes("/usr/bin/tail")},
  };
}

TEST(DeltaTest, RoundTripsThroughTheUpdaterApplier) {
  for (const RoundTripCase& c : RoundTripCases()) {
    SCOPED_TRACE(c.name);
    const Bytes patch = MakeRawPatch(c.old_data, c.new_data);
    ASSERT_GE(patch.size(), 32u);
    EXPECT_EQ(std::string(patch.begin(), patch.begin() + 8), "ZDELTA10");
    EXPECT_EQ(BigEndian32(patch, 16), c.new_data.size());
    EXPECT_EQ(ApplyWithUpdater(c.old_data, patch), c.new_data);
  }
}

TEST(DeltaTest, CompressedPatchesRoundTripWhicheverPlanWins) {
  // Small files are planned several ways and the smallest patch kept; each
  // of those plans must rebuild the new file.
  for (const RoundTripCase& c : RoundTripCases()) {
    SCOPED_TRACE(c.name);
    Bytes compressed, raw;
    std::string error;
    ASSERT_TRUE(mkupdate::MakePatch(c.old_data, c.new_data, true, &compressed, &error)) << error;
    ASSERT_TRUE(mkupdate::Decompress(compressed, &raw));
    EXPECT_EQ(ApplyWithUpdater(c.old_data, raw), c.new_data);
  }
}

TEST(DeltaTest, CompressedPatchIsTheRawPatchInOneBzip2Stream) {
  const Bytes old_data = RandomBytes(300000, 8);
  const Bytes new_data = Edited(old_data, 9);
  Bytes compressed, raw;
  std::string error;
  ASSERT_TRUE(mkupdate::MakePatch(old_data, new_data, true, &compressed, &error)) << error;
  ASSERT_TRUE(mkupdate::Decompress(compressed, &raw));
  EXPECT_EQ(raw, MakeRawPatch(old_data, new_data));
}

// An xz patch is never larger than the same patch in bzip2 or zstd, which
// the same updaters read: a nearly unchanged file's patch is long runs of
// zero diff bytes, which LZMA codes worse than the others. (Above 1 MB
// every codec gets the same plan, so the sizes compare.)
TEST(DeltaTest, XzPatchOfANearlyUnchangedFileKeepsTheSmallestEncoding) {
  const Bytes old_data = RandomBytes(2 << 20, 10);
  Bytes new_data = old_data;
  new_data[12345] ^= 1;
  Bytes xz, bzip2, zstd, raw;
  std::string error;
  ASSERT_TRUE(mkupdate::MakePatch(old_data, new_data, true, &xz, &error, ItemCodec::kXz));
  ASSERT_TRUE(mkupdate::MakePatch(old_data, new_data, true, &bzip2, &error, ItemCodec::kBzip2));
  ASSERT_TRUE(mkupdate::MakePatch(old_data, new_data, true, &zstd, &error, ItemCodec::kZstd));
  EXPECT_EQ(xz.size(), std::min(bzip2.size(), zstd.size()));
  ASSERT_TRUE(mkupdate::Decompress(xz, &raw));
  EXPECT_EQ(ApplyWithUpdater(old_data, raw), new_data);
}

// Where most of the new file is new machine code, LZMA (with the branch
// filter) is the smallest and the patch stays xz.
TEST(DeltaTest, XzPatchBetweenTwoProgramsStaysXz) {
  const Bytes old_data = ProgramBytes("/usr/bin/head");
  const Bytes new_data = ProgramBytes("/usr/bin/tail");
  Bytes xz, raw;
  std::string error;
  ASSERT_TRUE(mkupdate::MakePatch(old_data, new_data, true, &xz, &error, ItemCodec::kXz));
  ASSERT_GT(xz.size(), 6u);
  EXPECT_EQ(std::string(xz.begin(), xz.begin() + 6), std::string("\xFD"
                                                                 "7zXZ\0",
                                                                 6));
  ASSERT_TRUE(mkupdate::Decompress(xz, &raw));
  EXPECT_EQ(ApplyWithUpdater(old_data, raw), new_data);
}

TEST(DeltaTest, AlikeFilesGiveASmallPatch) {
  // A matcher that lost its way would still round-trip, with everything in
  // the extra block; the compressed patch shows the difference.
  const Bytes old_data = RandomBytes(400000, 10);
  const Bytes new_data = Edited(old_data, 11);
  Bytes compressed;
  std::string error;
  ASSERT_TRUE(mkupdate::MakePatch(old_data, new_data, true, &compressed, &error));
  EXPECT_LT(compressed.size(), new_data.size() / 20);
}

TEST(DeltaTest, IdenticalFilesNeedOneTripleAndNoExtraBytes) {
  const Bytes data = RandomBytes(50000, 12);
  const Bytes patch = MakeRawPatch(data, data);
  EXPECT_EQ(BigEndian32(patch, 20), 12u);          // control block
  EXPECT_EQ(BigEndian32(patch, 24), data.size());  // diff block
  EXPECT_EQ(BigEndian32(patch, 28), 0u);           // extra block
}

TEST(DeltaTest, ShortMatchesBetweenNewBytesGoToTheExtraBlock) {
  // Ten bytes of the old file stranded between new bytes match, but a
  // triple of their own costs more than carrying them as extra bytes.
  const Bytes old_data = RandomBytes(20000, 13);
  Bytes new_data(old_data.begin(), old_data.begin() + 5000);
  const auto append = [&new_data](const Bytes& part) {
    new_data.insert(new_data.end(), part.begin(), part.end());
  };
  append(RandomBytes(300, 14));
  append(Bytes(old_data.begin() + 9000, old_data.begin() + 9010));
  append(RandomBytes(300, 15));
  append(Bytes(old_data.begin() + 12000, old_data.begin() + 17000));

  zdelta::DeltaPlan plan;
  ASSERT_TRUE(zdelta::PlanDelta(old_data, new_data, &plan));
  ASSERT_EQ(plan.controls.size(), 2u);
  EXPECT_EQ(plan.controls[0].diff_count, 5000u);
  EXPECT_EQ(plan.controls[0].extra_count, 610u);
  EXPECT_EQ(plan.controls[1].diff_count, 5000u);
  EXPECT_EQ(plan.diff_length, 10000u);
  EXPECT_EQ(plan.extra_length, 610u);
  EXPECT_EQ(ApplyWithUpdater(old_data, MakeRawPatch(old_data, new_data)), new_data);
}

TEST(DeltaTest, RefusesFilesBeyondThe32BitLimits) {
  const uint64_t max = zdelta::kMaxDeltaFileSize;
  EXPECT_EQ(zdelta::CheckDeltaLimits(max, max), "");
  EXPECT_EQ(zdelta::CheckDeltaLimits(max + 1, 10),
            "old file is larger than " + std::to_string(max) + " bytes");
  EXPECT_EQ(zdelta::CheckDeltaLimits(10, max + 1),
            "new file is larger than " + std::to_string(max) + " bytes");
}

}  // namespace
