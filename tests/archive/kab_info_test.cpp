// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive/kab.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/support/test_support.h"

using archive_fixtures::BuildArchive;
using test_formats::Be32;
using test_formats::HeaderArchive;
using test_formats::InfoBlock;
using test_formats::PlainArchive;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Every output of get_kab_file_info, starting from values no answer gives.
struct HeaderInfo {
  // Every field starts at a sentinel, so a case can tell an output left unwritten from one set to
  // zero. The archives without blocks expect 0xdead back in both block fields, while
  // has_additional_blocks is still set to 0.
  int rv = -2;
  int has_signature_block = -1;
  uint32_t signature_count = 0xdead;
  int has_additional_blocks = -1;
  uint32_t additional_blocks_offset = 0xdead;
  uint32_t additional_block_count = 0xdead;
};

// Passes all five output pointers, so the call also walks the additional blocks. Tests that want
// only the signature outputs call get_kab_file_info themselves with null block pointers.
HeaderInfo FileInfo(const std::string& path) {
  HeaderInfo h;
  h.rv = get_kab_file_info(path.c_str(), &h.has_signature_block, &h.signature_count,
                           &h.has_additional_blocks, &h.additional_blocks_offset,
                           &h.additional_block_count);
  return h;
}

class KabInfoTest : public ::testing::Test {
 protected:
  // Every call rewrites the same test.kab, so in a loop each case replaces the file of the case
  // before.
  std::string Write(const std::string& bytes) {
    std::string path = dir_ / "test.kab";
    WriteFile(path, bytes);
    return path;
  }

  TempDir dir_;
};

struct HeaderCase {
  const char* name;
  std::string bytes;
  int has_signature_block;
  std::optional<uint32_t> signature_count;  // not compared when empty
  int has_additional_blocks;
  uint32_t additional_blocks_offset;  // 0xdead: left alone
  uint32_t additional_block_count;    // 0xdead: left alone
};

// The first case comes from kab_build_items, so the reader is checked against the library's own
// writer: a signature area with zero signatures, then one block at offset 24.
TEST_F(KabInfoTest, HeaderAreaIsDescribed) {
  std::string built = dir_ / "built.kab";
  BuildArchive(dir_, built, {{"a", "data"}});
  const std::vector<HeaderCase> cases = {
      {"BuiltArchiveHasOneAdditionalBlockAfterNoSignatures", ReadFile(built), 1, 0u, 1, 24u, 1u},
      // The item data at offset 16 must not be taken for a signature count.
      {"ArchiveWithoutHeaderAreaHasNeitherSignaturesNorBlocks",
       PlainArchive({{"a", std::string(40, '\xff')}}), 0, std::nullopt, 0, 0xdeadu, 0xdeadu},
      {"ItemDataRightAfterTheSignaturesMeansNoBlocks",
       HeaderArchive({"sig-one", "sig-two"}, {}, false, {{"a", "x"}}), 1, 2u, 0, 0xdeadu, 0xdeadu},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderInfo h = FileInfo(Write(c.bytes));
    EXPECT_EQ(h.rv, 0);
    EXPECT_EQ(h.has_signature_block, c.has_signature_block);
    // The plain archive gives no expected count, so whatever the function leaves there goes
    // unchecked.
    if (c.signature_count) {
      EXPECT_EQ(h.signature_count, *c.signature_count);
    }
    EXPECT_EQ(h.has_additional_blocks, c.has_additional_blocks);
    EXPECT_EQ(h.additional_blocks_offset, c.additional_blocks_offset);
    EXPECT_EQ(h.additional_block_count, c.additional_block_count);
  }
}

// Nine signatures plus a product block: with every output asked for, the call fails. With the
// three block pointers null, the same file succeeds and reports nine, so the signature count
// refuses only the block walk.
TEST_F(KabInfoTest, MoreThanEightSignaturesOnlyFailTheBlockWalk) {
  std::vector<std::string> nine(9, "s");
  std::string path = Write(HeaderArchive(nine, {InfoBlock("release", "1")}, true, {{"a", "x"}}));
  EXPECT_EQ(FileInfo(path).rv, -1);

  int has_signature_block = -1;
  uint32_t signature_count = 0;
  EXPECT_EQ(get_kab_file_info(path.c_str(), &has_signature_block, &signature_count, nullptr,
                              nullptr, nullptr),
            0);
  EXPECT_EQ(has_signature_block, 1);
  EXPECT_EQ(signature_count, 9u);
}

// With has_signature_block and all block pointers null, the call returns -1 even though a count
// pointer is given.
TEST_F(KabInfoTest, NothingWantedAndUnopenableFileFail) {
  std::string path = Write(PlainArchive({{"a", "x"}}));
  uint32_t count = 0;
  EXPECT_EQ(get_kab_file_info(path.c_str(), nullptr, &count, nullptr, nullptr, nullptr), -1);

  std::string missing = dir_ / "missing.kab";
  // A file that cannot be opened prints two lines to stderr: a fixed message naming the function,
  // then the path with the system's error text.
  testing::internal::CaptureStderr();
  EXPECT_EQ(FileInfo(missing).rv, -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: could not open file in get_kab_file_info()\n" + missing +
                ": No such file or directory\n");
  ProductInfo info = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_product_info_block(missing.c_str(), &info), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: could not open file in read_product_info_block()\n" + missing +
                ": No such file or directory\n");
}

struct ProductInfoCase {
  const char* name;
  std::vector<std::string> blocks;
  int rv;
  std::string channel;
  std::string version;
};

// A block is a 32-bit total size that counts its own eight header bytes, then a 32-bit type, then
// the payload. The product block is type 1, so 'no terminator' is 8 + 5 = 13 bytes.
TEST_F(KabInfoTest, ProductInformationIsReadFromItsBlock) {
  // A type 7 block whose size 16 is its 8 header bytes plus the 8 of "skipped!". In 'second block'
  // the reader must step over it by that size to reach the product block.
  const std::string other = Be32(16) + Be32(7) + "skipped!";
  // The channel takes at most 63 characters and the version 31, each ended by a NUL, in a block of
  // at most 104 = 8 + 64 + 32 bytes. So 64 channel bytes, 32 version bytes or a size of 105 each
  // make the read fail.
  const std::vector<ProductInfoCase> cases = {
      {"plain", {InfoBlock("release", "1.0")}, 0, "release", "1.0"},
      {"longest",
       {InfoBlock(std::string(63, 'c'), std::string(31, 'v'))},
       0,
       std::string(63, 'c'),
       std::string(31, 'v')},
      {"second block", {other, InfoBlock("beta", "2")}, 0, "beta", "2"},
      {"short block", {InfoBlock("nightly", "3", 20)}, 0, "nightly", "3"},
      {"no terminator", {Be32(13) + Be32(1) + "chann"}, 0, "chann", ""},
      {"channel too long",
       {Be32(104) + Be32(1) + std::string(64, 'c') + std::string(32, '\0')},
       -1,
       "",
       ""},
      {"version too long",
       {Be32(104) + Be32(1) + "c" + std::string(1, '\0') + std::string(32, 'v') +
        std::string(62, '\0')},
       -1,
       "",
       ""},
      {"block too large", {InfoBlock("release", "1", 105)}, -1, "", ""},
      {"empty block", {Be32(8) + Be32(1)}, -1, "", ""},
      {"no product block", {other}, -1, "", ""},
  };
  for (const ProductInfoCase& c : cases) {
    std::string path = Write(HeaderArchive({}, c.blocks, true, {{"a", "x"}}));
    ProductInfo info = {};
    ASSERT_EQ(read_product_info_block(path.c_str(), &info), c.rv) << c.name;
    // On success the strings belong to info and are released with free_product_info. On failure
    // both pointers must still be null, as they were before the call.
    if (c.rv == 0) {
      EXPECT_EQ(info.channel, c.channel) << c.name;
      EXPECT_EQ(info.version, c.version) << c.name;
      free_product_info(&info);
    } else {
      EXPECT_EQ(info.channel, nullptr) << c.name;
      EXPECT_EQ(info.version, nullptr) << c.name;
    }
  }
}

// Neither an archive with no header area nor one with a signature and the blocks flag false has a
// product block to find.
TEST_F(KabInfoTest, ArchiveWithoutBlocksHasNoProductInformation) {
  for (const std::string& bytes :
       {PlainArchive({{"a", "x"}}), HeaderArchive({"sig"}, {}, false, {{"a", "x"}})}) {
    ProductInfo info = {};
    EXPECT_EQ(read_product_info_block(Write(bytes).c_str(), &info), -1);
  }
}

struct VersionCase {
  const char* a;
  const char* b;
  int result;
};

// Each pair is also checked reversed and must give the negated result. Missing parts count as zero
// ('1.' equals '1'), and numbers compare as numbers ('1.10' > '1.9'). A label makes a part older
// than none ('1.0a' < '1.0'), and '*' beats any number. Numbers past 2147483647 compare equal to
// it.
TEST(CompareVersions, OrdersVersionsPartByPart) {
  const std::vector<VersionCase> cases = {
      {"1.0", "1", 0},
      {"1", "1.0.0", 0},
      {"1.10", "1.9", 1},
      {"1.0b", "1.0beta", -1},
      {"1.0b1", "1.0b2", -1},
      {"1.0a", "1.0", -1},
      {"1.0pre1", "1.0", -1},
      {"2pre", "1+", 0},
      {"1.0b2x", "1.0b2", -1},
      {"1.0b2x", "1.0b2y", -1},
      {"1..2", "1.0.2", 0},
      {"1.", "1", 0},
      {"*", "99999", 1},
      {"1.*", "1.2147483646", 1},
      {"2.0", "1.9", 1},
      {"1.9", "2.0", -1},
      {"", "0", 0},
      {"1.0a", "1.0B", 1},  // labels compare as bytes: 'a' > 'B'
      {"99999999999", "2147483647", 0},
      {"2147483647+", "2147483647+", 0},
  };
  for (const VersionCase& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.result) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(c.b, c.a), -c.result) << c.b << " vs " << c.a;
  }
}

// parse_version_part takes a writable char*, hence the array. The first part '12beta3rc' splits
// into number 12, the label 'beta' given as pointer and length, label number 3 and the
// NUL-terminated suffix 'rc'.
TEST(ParseVersionPart, SplitsNumberLabelLabelNumberAndSuffix) {
  char text[] = "12beta3rc.7+.x";
  VersionPart part;
  char* next = parse_version_part(text, &part);
  EXPECT_EQ(part.number, 12);
  EXPECT_EQ(std::string(part.label, part.label_len), "beta");
  EXPECT_EQ(part.label_number, 3);
  EXPECT_STREQ(part.suffix, "rc");
  ASSERT_NE(next, nullptr);
  // '7+' reads as number 8 with label 'pre', the same rule that makes '1+' equal '2pre' in the
  // comparison test.
  next = parse_version_part(next, &part);
  EXPECT_EQ(part.number, 8);
  EXPECT_EQ(std::string(part.label, part.label_len), "pre");
  // A part with no digits gets number 0. As the last part, it has no suffix, and the returned
  // pointer is null.
  next = parse_version_part(next, &part);
  EXPECT_EQ(part.number, 0);
  EXPECT_EQ(std::string(part.label, part.label_len), "x");
  EXPECT_EQ(part.suffix, nullptr);
  EXPECT_EQ(next, nullptr);
  // A null start returns null and still resets the part to number 0 and a null label.
  EXPECT_EQ(parse_version_part(nullptr, &part), nullptr);
  EXPECT_EQ(part.number, 0);
  EXPECT_EQ(part.label, nullptr);
}

}  // namespace
