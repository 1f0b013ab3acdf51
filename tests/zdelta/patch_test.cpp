// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/raii.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"
#include "tests/support/zdelta_builder.h"
#include "zdelta/apply.h"
#include "zdelta/zdelta10.h"

namespace {

using test_formats::ControlBytes;
using test_formats::MakeHeader;
using test_formats::MakePatch;
using test_formats::MakePatchFromControl;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// ---------------------------------------------------------------- header

struct HeaderCase {
  const char* name;
  std::string patch;
  int expected;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

std::string Zeros(size_t n) { return std::string(n, '\0'); }

std::string WithByte(std::string s, size_t at, char c) {
  s[at] = c;
  return s;
}

std::vector<HeaderCase> HeaderCases() {
  const std::string good = MakePatch({{1, 1, 0}}, "d", "e", 1);
  std::vector<HeaderCase> cases = {
      {"Valid", good, OK},
      {"EmptyFile", "", ERR_READ},
      {"ShorterThanHeader", good.substr(0, 31), ERR_READ},
      {"OneTrailingByte", good + "x", ERR_PATCH_FORMAT},
      {"OneByteMissing", good.substr(0, good.size() - 1), ERR_PATCH_FORMAT},
      {"HeaderOnlyButBlocksDeclared", good.substr(0, 32), ERR_PATCH_FORMAT},
      // 32 + 0xFFFFFFFC + 4 is 32 again in 32-bit arithmetic.
      {"BlockLengthsWrapIn32Bits", MakeHeader(0, 0, 0, 0xFFFFFFFC, 4, 0), ERR_PATCH_FORMAT},
      {"AllBlocksAtMaximum", MakeHeader(0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF),
       ERR_PATCH_FORMAT},
      // A whole 48-byte patch that declares a 2 GiB output: nothing but the
      // diff and extra blocks can make output bytes.
      {"NewLengthBeyondDiffAndExtra",
       MakeHeader(0, 0, 0x80000000u, 12, 0, 4) + ControlBytes({{0, 4, 0}}) + "XXXX",
       ERR_PATCH_FORMAT},
      {"NewLengthOfDiffAndExtra", MakePatch({{1, 1, 0}}, "d", "e", 1, 2), OK},
  };
  static const char* const kTagNames[8] = {"TagByte0", "TagByte1", "TagByte2", "TagByte3",
                                           "TagByte4", "TagByte5", "TagByte6", "TagByte7"};
  for (size_t i = 0; i < 8; ++i) {
    cases.push_back(
        {kTagNames[i], WithByte(good, i, static_cast<char>(good[i] ^ 0x20)), ERR_PATCH_FORMAT});
  }
  return cases;
}

class ReadHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ReadHeaderTest, ReturnsExpectedCode) {
  TempDir dir;
  WriteFile(dir / "p", GetParam().patch);
  UniqueFile file(fopen((dir / "p").c_str(), "rb"));
  ASSERT_TRUE(file);
  PatchHeader header;
  EXPECT_EQ(read_patch_header(file.get(), &header), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadHeaderTest, ::testing::ValuesIn(HeaderCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadHeader, DecodesBigEndianFieldsAndStopsAtControlBlock) {
  TempDir dir;
  // The new length may not exceed the diff and extra blocks, so the diff
  // block is made large enough for a three-byte value.
  std::string patch = MakeHeader(0x01020304, 0xA1B2C3D4, 0x00010203, 12, 0x00010201, 2) +
                      std::string(12, '\0') + std::string(0x00010201, 'd') + "ee";
  WriteFile(dir / "p", patch);
  UniqueFile file(fopen((dir / "p").c_str(), "rb"));
  PatchHeader header;
  ASSERT_EQ(read_patch_header(file.get(), &header), OK);
  EXPECT_EQ(std::string(header.tag, 8), "ZDELTA10");
  EXPECT_EQ(header.source_length, 0x01020304u);
  EXPECT_EQ(header.source_crc32, 0xA1B2C3D4u);
  EXPECT_EQ(header.new_length, 0x00010203u);
  EXPECT_EQ(header.control_length, 12u);
  EXPECT_EQ(header.diff_length, 0x00010201u);
  EXPECT_EQ(header.extra_length, 2u);
  EXPECT_EQ(ftell(file.get()), 32);
}

// The whole file size counts, not its low 32 bits: a patch with 4 GiB of
// trailing bytes would otherwise look exact. The file is sparse.
TEST(ReadHeader, FileLargerByFourGiBIsRefused) {
  TempDir dir;
  WriteFile(dir / "p", MakeHeader(0, 0, 0, 0, 0, 0));
  ASSERT_EQ(truncate((dir / "p").c_str(), (off_t{1} << 32) + 32), 0);
  UniqueFile file(fopen((dir / "p").c_str(), "rb"));
  PatchHeader header;
  EXPECT_EQ(read_patch_header(file.get(), &header), ERR_PATCH_FORMAT);
}

// ---------------------------------------------------------------- apply

struct ApplyCase {
  const char* name;
  std::string source;
  std::string patch;  // built with the source's length
  int expected;
  std::string output;  // what the output holds afterwards, also on failure
};

void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::vector<ApplyCase> ApplyCases() {
  const std::string abcd = "abcd";
  const std::string zeros4 = Zeros(4);
  const uint32_t kMax = 0xFFFFFFFF;
  return {
      {"WrappingSums", Bytes({10, 20, 30}), MakePatch({{3, 0, 0}}, Bytes({1, 2, 250}), "", 3), OK,
       Bytes({11, 22, 24})},
      {"ZeroTripleWritesNothing", abcd, MakePatch({{0, 0, 0}}, "", "", 4), OK, ""},
      {"EmptyControlBlock", abcd, MakePatch({}, "", "", 4), OK, ""},
      {"DiffThenExtraInOrder", abcd, MakePatch({{2, 2, 0}, {2, 1, 0}}, zeros4, "XYZ", 4), OK,
       "abXYcdZ"},
      {"NegativeSeekReusesSourceBytes", abcd,
       MakePatch({{3, 0, -3}, {3, 0, -2}, {3, 0, 0}}, std::string(9, '\0'), "", 4), OK,
       "abcabcbcd"},
      {"PositiveSeekSkipsSourceBytes", abcd, MakePatch({{1, 0, 2}, {1, 0, 0}}, "\1\1", "", 4), OK,
       "be"},
      {"SeekEndingAtSourceLength", abcd, MakePatch({{1, 0, 3}, {0, 1, 0}}, Zeros(1), "Z", 4), OK,
       "aZ"},
      {"DiffAfterSeekToSourceLength", abcd, MakePatch({{1, 0, 3}, {1, 0, 0}}, Zeros(2), "", 4),
       ERR_PATCH_FORMAT, "a"},
      {"UnusedDiffAndExtraBytes", abcd, MakePatch({{1, 1, 0}}, std::string(4, '\0'), "XYZ", 4), OK,
       "aX"},
      // The output must come to the declared new length exactly: more is
      // refused before it is written, fewer after the last triple.
      {"OutputShorterThanDeclared", abcd, MakePatch({{1, 0, 0}}, Zeros(1), "X", 4, 2),
       ERR_PATCH_FORMAT, "a"},
      {"DiffPartPassesDeclaredLength", abcd, MakePatch({{2, 0, 0}}, Zeros(2), "", 4, 1),
       ERR_PATCH_FORMAT, ""},
      {"ExtraPartPassesDeclaredLength", abcd, MakePatch({{1, 2, 0}}, Zeros(1), "XY", 4, 2),
       ERR_PATCH_FORMAT, "a"},
      {"LaterTriplePassesDeclaredLength", abcd,
       MakePatch({{1, 0, 0}, {1, 0, 0}}, Zeros(2), "", 4, 1), ERR_PATCH_FORMAT, "a"},
      {"SeekPastSourceEnd", abcd, MakePatch({{1, 1, 4}}, Zeros(1), "X", 4), ERR_PATCH_FORMAT, "aX"},
      {"SeekBelowSourceStart", abcd, MakePatch({{1, 0, -2}, {1, 0, 0}}, Zeros(2), "", 4),
       ERR_PATCH_FORMAT, "a"},
      {"SeekToMostNegative", abcd, MakePatch({{0, 0, INT32_MIN}}, "", "", 4), ERR_PATCH_FORMAT, ""},
      {"DiffCountPastSource", Bytes({1, 2, 3}), MakePatch({{4, 0, 0}}, zeros4, "", 3),
       ERR_PATCH_FORMAT, ""},
      {"DiffCountPastDiffBlock", abcd, MakePatch({{3, 0, 0}}, Zeros(2), "", 4, 2), ERR_PATCH_FORMAT,
       ""},
      // In 32 bits 1 + 0xFFFFFFFF is 0 and both checks would pass.
      {"DiffCountWrapsSourcePosition", abcd,
       MakePatch({{1, 0, 0}, {kMax, 0, 0}}, Zeros(1), "", 4, 1), ERR_PATCH_FORMAT, "a"},
      {"ExtraCountWrapsExtraPosition", abcd, MakePatch({{0, 1, 0}, {0, kMax, 0}}, "", "X", 4, 1),
       ERR_PATCH_FORMAT, "X"},
      {"ExtraPastBlockAfterDiffWritten", abcd, MakePatch({{2, 2, 0}}, "\1\1", "X", 4, 3),
       ERR_PATCH_FORMAT, "bc"},
      // The first triple is whole and valid, yet nothing may be written.
      {"ControlLengthNotMultipleOf12", abcd,
       MakePatchFromControl(ControlBytes({{1, 0, 0}}) + Zeros(1), Zeros(1), "", 4),
       ERR_PATCH_FORMAT, ""},
      {"ControlShorterThanOneTriple", abcd, MakePatchFromControl(std::string(11, '\0'), "", "", 4),
       ERR_PATCH_FORMAT, ""},
  };
}

class ApplyPatchTest : public ::testing::TestWithParam<ApplyCase> {};

// The source lies in a buffer of exactly its length, so a read outside it
// shows under the address sanitizer.
TEST_P(ApplyPatchTest, WritesExpectedOutput) {
  const ApplyCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "p", c.patch);
  UniqueFile patch(fopen((dir / "p").c_str(), "rb"));
  PatchHeader header;
  ASSERT_EQ(read_patch_header(patch.get(), &header), OK);
  std::unique_ptr<unsigned char[]> source(new unsigned char[c.source.size()]);
  memcpy(source.get(), c.source.data(), c.source.size());
  UniqueFile out(fopen((dir / "out").c_str(), "wb"));

  EXPECT_EQ(apply_patch(&header, patch.get(), source.get(), out.get()), c.expected);

  out.reset();
  EXPECT_EQ(ReadFile(dir / "out"), c.output);
}

// The bounded-memory applier on the same table: same code, same output.
TEST_P(ApplyPatchTest, StreamedWritesExpectedOutput) {
  const ApplyCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "p", c.patch);
  WriteFile(dir / "source", c.source);
  UniqueFd patch(open((dir / "p").c_str(), O_RDONLY));
  UniqueFd source(open((dir / "source").c_str(), O_RDONLY));
  UniqueFd out(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  PatchHeader header;
  ASSERT_EQ(parse_patch_header(reinterpret_cast<const unsigned char*>(c.patch.data()),
                               c.patch.size(), &header),
            OK);

  EXPECT_EQ(apply_patch_fd(header, patch.get(), source.get(), out.get()), c.expected);

  EXPECT_EQ(ReadFile(dir / "out"), c.output);
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyPatchTest, ::testing::ValuesIn(ApplyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ApplyPatch, BodyShorterThanHeaderSaysIsReadError) {
  TempDir dir;
  const std::string patch = MakePatch({{2, 1, 0}}, Zeros(2), "X", 4);
  WriteFile(dir / "p", patch);
  UniqueFile full(fopen((dir / "p").c_str(), "rb"));
  PatchHeader header;
  ASSERT_EQ(read_patch_header(full.get(), &header), OK);
  // The body that follows stops one byte into the diff block.
  WriteFile(dir / "short", patch.substr(32, 12 + 1));
  UniqueFile short_body(fopen((dir / "short").c_str(), "rb"));
  UniqueFile out(fopen((dir / "out").c_str(), "wb"));
  const unsigned char source[4] = {'a', 'b', 'c', 'd'};

  EXPECT_EQ(apply_patch(&header, short_body.get(), source, out.get()), ERR_READ);

  out.reset();
  EXPECT_EQ(ReadFile(dir / "out"), "");
}

// ---------------------------------------------------------------- output refuses writes

struct RefusingOutputCase {
  const char* name;
  const char* path;  // relative paths are made in the test's directory
  const char* mode;
  std::string patch;
};

void PrintTo(const RefusingOutputCase& c, std::ostream* os) { *os << c.name; }

std::vector<RefusingOutputCase> RefusingOutputCases() {
  return {
      {"ReadOnlyStreamDiffPart", "ro", "rb", MakePatch({{1, 0, 0}}, Zeros(1), "", 4)},
      {"ReadOnlyStreamExtraPart", "ro", "rb", MakePatch({{0, 1, 0}}, "", "X", 4)},
      // Small enough to sit in the stream's buffer: only the flush fails.
      {"DeviceFullBuffered", "/dev/full", "wb", MakePatch({{4, 0, 0}}, Zeros(4), "", 4)},
  };
}

class RefusingOutputTest : public ::testing::TestWithParam<RefusingOutputCase> {};

TEST_P(RefusingOutputTest, IsWriteError) {
  const RefusingOutputCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "p", c.patch);
  WriteFile(dir / "ro", "");
  UniqueFile patch(fopen((dir / "p").c_str(), "rb"));
  PatchHeader header;
  ASSERT_EQ(read_patch_header(patch.get(), &header), OK);
  std::string out_path = c.path[0] == '/' ? c.path : dir / c.path;
  UniqueFile out(fopen(out_path.c_str(), c.mode));
  ASSERT_TRUE(out) << out_path;
  const unsigned char source[4] = {'a', 'b', 'c', 'd'};

  EXPECT_EQ(apply_patch(&header, patch.get(), source, out.get()), ERR_WRITE);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusingOutputTest, ::testing::ValuesIn(RefusingOutputCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Output of several megabytes: sums that cross the writer's chunks and end
// in an odd tail, an extra run too long to gather, then short runs again.
// Built here rather than in a table, so that other tests don't pay for it.
struct LongPatch {
  std::string source, patch, output;
};

LongPatch MakeLongPatch() {
  const uint32_t n = (3 << 19) + 7;        // 1.5 MiB and an odd tail
  const uint32_t extra_n = (1 << 20) + 3;  // at least one whole chunk
  LongPatch p;
  std::string diff(n + 100, '\0'), extra(extra_n + 5, '\0');
  p.source.resize(n);
  p.output.reserve(n + extra.size() + 100);
  for (uint32_t i = 0; i < n; ++i) p.source[i] = static_cast<char>(i * 7 + 3);
  for (size_t i = 0; i < diff.size(); ++i) diff[i] = static_cast<char>(i * 13 + (i >> 9));
  for (size_t i = 0; i < extra.size(); ++i) extra[i] = static_cast<char>(i ^ (i >> 8));
  p.patch = MakePatch({{n, extra_n, -static_cast<int32_t>(n)}, {100, 5, 0}}, diff, extra, n);
  auto sum = [&](size_t d, size_t s) {
    return static_cast<char>(static_cast<unsigned char>(diff[d]) +
                             static_cast<unsigned char>(p.source[s]));
  };
  for (size_t i = 0; i < n; ++i) p.output.push_back(sum(i, i));
  p.output += extra.substr(0, extra_n);
  for (size_t i = 0; i < 100; ++i) p.output.push_back(sum(n + i, i));
  p.output += extra.substr(extra_n);
  return p;
}

int ApplyLongPatch(const LongPatch& p, const TempDir& dir, const std::string& out_path) {
  WriteFile(dir / "p", p.patch);
  UniqueFile patch(fopen((dir / "p").c_str(), "rb"));
  PatchHeader header;
  EXPECT_EQ(read_patch_header(patch.get(), &header), OK);
  UniqueFile out(fopen(out_path.c_str(), "wb"));
  EXPECT_TRUE(out) << out_path;
  return apply_patch(&header, patch.get(), reinterpret_cast<const unsigned char*>(p.source.data()),
                     out.get());
}

TEST(ApplyPatch, LongOutputAcrossChunks) {
  TempDir dir;
  const LongPatch p = MakeLongPatch();
  EXPECT_EQ(ApplyLongPatch(p, dir, dir / "out"), OK);
  const std::string out = ReadFile(dir / "out");
  ASSERT_EQ(out.size(), p.output.size());
  EXPECT_TRUE(out == p.output);
}

TEST(ApplyPatch, LongOutputToFullDeviceIsWriteError) {
  TempDir dir;
  EXPECT_EQ(ApplyLongPatch(MakeLongPatch(), dir, "/dev/full"), ERR_WRITE);
}

// The byte-level entry point agrees with the file one on a whole patch held
// in memory, which is how a caller without a file uses it.
TEST(ApplyPatchBody, AppliesPatchHeldInMemory) {
  std::string patch = MakePatch({{3, 1, -2}, {2, 0, 0}}, std::string("\1\1\1") + Zeros(2), "-", 4);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(patch.data());
  PatchHeader header;
  ASSERT_EQ(parse_patch_header(bytes, patch.size(), &header), OK);
  TempDir dir;
  UniqueFile out(fopen((dir / "out").c_str(), "wb"));
  const unsigned char source[4] = {'a', 'b', 'c', 'd'};

  EXPECT_EQ(apply_patch_body(header, bytes + kPatchHeaderSize, source, out.get()), OK);

  out.reset();
  EXPECT_EQ(ReadFile(dir / "out"), "bcd-bc");
}

}  // namespace
