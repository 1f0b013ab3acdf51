// SPDX-License-Identifier: MIT
#include <string>

#include "common/errors.h"
#include "common/raii.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"
#include "tests/zdelta/bsdiff_container.h"
#include "zdelta/apply.h"
#include "zdelta/zdelta10.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WriteFile;

// name labels the test instance and is all that PrintTo shows. The two paths are the old file and
// the new file.
struct BinaryPair {
  const char* name;
  const char* old_path;
  const char* new_path;
};

void PrintTo(const BinaryPair& p, std::ostream* os) { *os << p.name; }

class BsdiffRoundTripTest : public ::testing::TestWithParam<BinaryPair> {};

// A patch from an independent generator, only rearranged into ZDELTA10,
// must rebuild the new binary exactly.
TEST_P(BsdiffRoundTripTest, RebuildsNewFileExactly) {
  const BinaryPair& pair = GetParam();
  const std::string old_bytes = ReadFile(pair.old_path);
  const std::string new_bytes = ReadFile(pair.new_path);
  // Empty or identical inputs would give a patch that proves nothing about rebuilding, so they
  // stop the test.
  ASSERT_FALSE(old_bytes.empty()) << pair.old_path;
  ASSERT_FALSE(new_bytes.empty()) << pair.new_path;
  ASSERT_NE(old_bytes, new_bytes);
  TempDir dir;
  std::string output;
  // bsdiff writes its patch into the scratch directory. A nonzero exit fails the test and shows
  // the tool's output.
  ASSERT_EQ(RunCommand(std::string("bsdiff '") + pair.old_path + "' '" + pair.new_path + "' '" +
                           (dir / "bsdiff.patch") + "'",
                       &output),
            0)
      << output;
  std::string zdelta;
  ASSERT_EQ(ConvertBsdiffToZdelta(ReadFile(dir / "bsdiff.patch"), old_bytes, &zdelta), "");
  WriteFile(dir / "z.patch", zdelta);

  UniqueFile patch(fopen((dir / "z.patch").c_str(), "rb"));
  PatchHeader header;
  // The converted patch goes through the library's own header reader, and its lengths must match
  // the pair.
  ASSERT_EQ(read_patch_header(patch.get(), &header), OK);
  ASSERT_EQ(header.source_length, old_bytes.size());
  ASSERT_EQ(header.new_length, new_bytes.size());
  UniqueFile out(fopen((dir / "new").c_str(), "wb"));
  EXPECT_EQ(apply_patch(&header, patch.get(),
                        reinterpret_cast<const unsigned char*>(old_bytes.data()), out.get()),
            OK);
  // The output handle is released before the new file is read back.
  out.reset();

  const std::string rebuilt = ReadFile(dir / "new");
  ASSERT_EQ(rebuilt.size(), new_bytes.size());
  // Sizes are compared first and the bytes with EXPECT_TRUE, so a failure names the file instead
  // of printing two whole binaries.
  EXPECT_TRUE(rebuilt == new_bytes) << "rebuilt file differs from " << pair.new_path;
}

// The sample pair is tried in both directions, and each instance is named after its pair.
INSTANTIATE_TEST_SUITE_P(
    Pairs, BsdiffRoundTripTest,
    ::testing::Values(BinaryPair{"SampleV1ToV2", SAMPLE_V1_PATH, SAMPLE_V2_PATH},
                      BinaryPair{"SampleV2ToV1", SAMPLE_V2_PATH, SAMPLE_V1_PATH},
                      // Two programs of one package: much shared code and data.
                      BinaryPair{"BspatchToBsdiff", "/usr/bin/bspatch", "/usr/bin/bsdiff"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
