// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/kab.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/support/test_support.h"

using test_formats::ArchiveItem;
using test_formats::AssembleArchive;
using test_formats::Be32;
using test_formats::IndexEntry;
using test_formats::PlainArchive;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

using Archive = UniqueKabArchive;

class KabReaderTest : public ::testing::Test {
 protected:
  // Every call writes the bytes to the same test.kab and hands back what kab_open returns, null
  // included, so tests check it before use.
  Archive Open(const std::string& bytes) {
    std::string path = dir_ / "test.kab";
    WriteFile(path, bytes);
    return Archive(kab_open(path.c_str()));
  }

  TempDir dir_;
};

// The callback always returns 0, so every item is visited and the names come back in
// kab_enum_items order.
std::vector<std::string> VisitedNames(KabArchive* archive) {
  std::vector<std::string> names;
  kab_enum_items(
      archive,
      [](KabArchive*, const KabItem* item, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(item->name);
        return 0;
      },
      &names);
  return names;
}

// Unlike the malformed archives below, which are refused without output, a file that cannot be
// opened yields null and prints two lines.
TEST_F(KabReaderTest, MissingFileGivesNullAndTheTwoErrorLines) {
  std::string path = dir_ / "missing.kab";
  testing::internal::CaptureStderr();
  EXPECT_EQ(kab_open(path.c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: could not open file in kab_open()\n" + path + ": No such file or directory\n");
}

// The expected values follow h = (h * 37 + byte) % 256 from h = 0, so a one-byte name lands in the
// bucket of its own byte value.
TEST_F(KabReaderTest, ItemsAreHashedIntoTheBucketsOfTheirNames) {
  EXPECT_EQ(kab_bucket("a"), 97u);
  EXPECT_EQ(kab_bucket("b"), 98u);
  // 'z' = 122: (122 * 37 + 122) % 256 = 4636 % 256 = 28, the sum passing 255.
  EXPECT_EQ(kab_bucket("zz"), 28u);
  // Counting each 0xff byte as 255 gives 218 after two bytes and 129 after three, so bytes above
  // 0x7f are taken as unsigned.
  EXPECT_EQ(kab_bucket("\xff\xff\xff"), (((255u * 37 + 255) % 256) * 37 + 255) % 256);

  Archive archive = Open(PlainArchive({{"a", "1"}, {"b", "22"}, {"zz", "333"}}));
  ASSERT_TRUE(archive);
  ASSERT_NE(archive->item_table[97], nullptr);
  EXPECT_STREQ(archive->item_table[97]->name, "a");
  ASSERT_NE(archive->item_table[98], nullptr);
  EXPECT_STREQ(archive->item_table[98]->name, "b");
  ASSERT_NE(archive->item_table[28], nullptr);
  EXPECT_STREQ(archive->item_table[28]->name, "zz");
  // PlainArchive lays item data back to back from offset 8: 'a' at 8 for one byte, 'b' at 9 for
  // two, so 'zz' starts at 11.
  EXPECT_EQ(archive->item_table[28]->offset, 11u);
  EXPECT_EQ(archive->item_table[28]->length, 3u);
}

// kab_find_item returns the first 'dup', with data "first" at offset 8. kab_enum_items still
// visits both entries, the five-byte one before the six-byte one.
TEST_F(KabReaderTest, DuplicateNamesAreBothKeptAndTheFirstIsFound) {
  Archive archive = Open(PlainArchive({{"dup", "first"}, {"other", "x"}, {"dup", "second"}}));
  ASSERT_TRUE(archive);
  const KabItem* found = kab_find_item(archive.get(), "dup");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->offset, 8u);
  EXPECT_EQ(found->length, 5u);

  std::vector<const KabItem*> dups;
  kab_enum_items(
      archive.get(),
      [](KabArchive*, const KabItem* item, void* data) {
        if (std::string(item->name) == "dup") {
          static_cast<std::vector<const KabItem*>*>(data)->push_back(item);
        }
        return 0;
      },
      &dups);
  ASSERT_EQ(dups.size(), 2u);
  EXPECT_EQ(dups[0]->length, 5u);
  EXPECT_EQ(dups[1]->length, 6u);
  EXPECT_EQ(kab_find_item(archive.get(), "missing"), nullptr);
}

// Names that all fall into bucket 97, the bucket of "a".
std::vector<std::string> NamesOfBucketA(size_t count) {
  std::vector<std::string> names;
  // Tries n0, n1, n2 and so on, keeping each name whose bucket is 97, until count names are found.
  for (unsigned n = 0; names.size() < count; ++n) {
    std::string name = "n" + std::to_string(n);
    if (kab_bucket(name.c_str()) == 97) names.push_back(name);
  }
  return names;
}

// Each bucket's chain keeps index order, so where names collide (one bucket)
// or repeat (the same name twice, with colliding names between them) a
// lookup finds the first entry of the index.
TEST_F(KabReaderTest, CollidingAndRepeatedNamesKeepIndexOrderInTheirBucket) {
  // Index positions are 0 to 299 for the first copies, 300 to 599 for the second, then 600 for
  // 'a', 601 for 'b' and 602 for 'a again'. Bucket 97 must chain its 602 entries in that order,
  // even with 'b' between the two 'a' entries.
  std::vector<std::string> names = NamesOfBucketA(300);
  std::vector<ArchiveItem> items;
  for (const std::string& name : names) items.push_back({name, "first " + name});
  for (const std::string& name : names) items.push_back({name, "second " + name});
  items.push_back({"a", "a"});
  items.push_back({"b", "b"});  // another bucket between them
  items.push_back({"a", "a again"});
  Archive archive = Open(PlainArchive(items));
  ASSERT_TRUE(archive);

  std::vector<std::string> chain;
  std::vector<uint32_t> positions;
  for (const KabItem* item = archive->item_table[97]; item; item = item->next) {
    chain.push_back(item->name);
    positions.push_back(item->position);
  }
  std::vector<std::string> expected_chain = names;
  expected_chain.insert(expected_chain.end(), names.begin(), names.end());
  expected_chain.push_back("a");
  expected_chain.push_back("a");
  EXPECT_EQ(chain, expected_chain);
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));

  struct Lookup {
    std::string name;
    uint32_t position;  // of its first entry
  };
  const uint32_t count = static_cast<uint32_t>(names.size());
  // Each lookup lands on the name's first copy, so names[150] is found at 150 and not at 450, and
  // 'a' at 600 rather than 602.
  for (const Lookup& lookup : std::vector<Lookup>{
           {names.front(), 0}, {names[150], 150}, {names.back(), count - 1}, {"a", 2 * count}}) {
    const KabItem* found = kab_find_item(archive.get(), lookup.name.c_str());
    ASSERT_NE(found, nullptr) << lookup.name;
    EXPECT_EQ(found->position, lookup.position) << lookup.name;
  }
  EXPECT_EQ(kab_find_item(archive.get(), "b")->position, 2 * count + 1);
}

// kab_enum_items walks the buckets, here 97, 98 and 99, so it yields a, b, c.
// kab_enum_items_in_index_order keeps the file's order b, a, c and returns 0 when every callback
// did.
TEST_F(KabReaderTest, EnumerationGoesByBucketAndIndexOrderIsAvailable) {
  // Buckets: "b" 98, "a" 97, "c" 99.
  Archive archive = Open(PlainArchive({{"b", "1"}, {"a", "2"}, {"c", "3"}}));
  ASSERT_TRUE(archive);
  EXPECT_EQ(VisitedNames(archive.get()), (std::vector<std::string>{"a", "b", "c"}));

  std::vector<std::string> in_order;
  EXPECT_EQ(kab_enum_items_in_index_order(
                archive.get(),
                [](KabArchive*, const KabItem* item, void* data) {
                  static_cast<std::vector<std::string>*>(data)->push_back(item->name);
                  return 0;
                },
                &in_order),
            0);
  EXPECT_EQ(in_order, (std::vector<std::string>{"b", "a", "c"}));
}

// The callback answers 42 at 'b', so 'c' is never visited: there are two calls, and the 42 becomes
// the result.
TEST_F(KabReaderTest, EnumerationStopsAtTheFirstNonZeroResult) {
  Archive archive = Open(PlainArchive({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  ASSERT_TRUE(archive);
  int calls = 0;
  EXPECT_EQ(kab_enum_items(
                archive.get(),
                [](KabArchive*, const KabItem* item, void* data) {
                  ++*static_cast<int*>(data);
                  return std::string(item->name) == "b" ? 42 : 0;
                },
                &calls),
            42);
  EXPECT_EQ(calls, 2);
}

// Each malformed archive must be refused without a message; the last ones
// are well-formed edges that must open.
struct MalformedCase {
  const char* name;
  std::string bytes;
  bool opens;
};

std::vector<MalformedCase> MalformedCases() {
  // In good, 'KAB1' and the index offset at byte 4 form the header, the data 'xyz' fills bytes 8
  // to 10, and the index size sits at byte 11 ahead of the entries. The replace calls below
  // overwrite these two fields.
  const std::string entry = IndexEntry(8, 3, 0644, "abc");
  const std::string good = AssembleArchive("xyz", entry);
  std::string unterminated = AssembleArchive("xyz", entry + IndexEntry(9, 1, 0644, "name"));
  unterminated.pop_back();  // drop the last NUL; the index size shrinks by one
  // The new size counts the first entry, the 12 fixed bytes of the second entry and its four name
  // characters, now with no NUL to end them.
  unterminated.replace(11, 4, Be32(static_cast<uint32_t>(entry.size() + 12 + 4)));
  std::string index_past_end = good;
  // A size of 1000 runs the index past the end of the file.
  index_past_end.replace(11, 4, Be32(1000));
  std::string offset_past_end = good;
  // The index offset at byte 4 now points far past the end of the file.
  offset_past_end.replace(4, 4, Be32(0x7fffff00));
  // The two leftover cases add 5 and 13 bytes with no NUL, which cannot form a terminated entry.
  // ItemDataPastEndOfFile still opens, because opening does not hold item data to the file size.
  return {
      {"Empty", "", false},
      {"ShortHeader", "KAB", false},
      {"WrongMagic", "KAB2" + good.substr(4), false},
      {"NoIndexOffset", std::string("KAB1\0\0", 6), false},
      {"IndexSizeZero", AssembleArchive("xyz", ""), false},
      {"LeftoverIndexBytes", AssembleArchive("xyz", entry + std::string(5, 'q')), false},
      {"LeftoverOfThirteenBytes", AssembleArchive("xyz", entry + std::string(13, 'q')), false},
      {"UnterminatedLastName", unterminated, false},
      {"IndexSizePastEndOfFile", index_past_end, false},
      {"IndexOffsetPastEndOfFile", offset_past_end, false},
      {"OneEntry", good, true},
      {"OneCharacterName", AssembleArchive("x", IndexEntry(8, 1, 0644, "x")), true},
      {"ItemDataPastEndOfFile", AssembleArchive("", IndexEntry(5000, 100, 0644, "far")), true},
  };
}

class MalformedArchiveTest : public KabReaderTest,
                             public ::testing::WithParamInterface<MalformedCase> {};

// Stderr must stay empty for every case, whether the archive opens or is refused.
TEST_P(MalformedArchiveTest, OpensOnlyWhenWellFormedAndNeverReports) {
  testing::internal::CaptureStderr();
  Archive archive = Open(GetParam().bytes);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(archive != nullptr, GetParam().opens);
}

// The generator names each instance after its case, so a failure shows, for example,
// UnterminatedLastName rather than an index.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedArchiveTest, ::testing::ValuesIn(MalformedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KabReaderTest, ReadsStayInsideTheItem) {
  Archive archive = Open(PlainArchive({{"empty", ""}, {"ten", "0123456789"}}));
  ASSERT_TRUE(archive);
  const KabItem* ten = kab_find_item(archive.get(), "ten");
  const KabItem* empty = kab_find_item(archive.get(), "empty");
  ASSERT_TRUE(ten && empty);
  char buf[64] = {};

  // Reads count from the item's start and stop at its end. Offset 4 for 3 bytes gives '456', and
  // offset 6 for 64 gives the 4 bytes left. Offset 10, the length, gives 0, while offset 11 or -1
  // is an error.
  EXPECT_EQ(kab_read(archive.get(), ten, 4, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "456");
  EXPECT_EQ(kab_read(archive.get(), ten, 6, buf, 64), 4);  // only the remainder
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(kab_read(archive.get(), ten, 10, buf, 64), 0);
  EXPECT_EQ(kab_read(archive.get(), ten, 11, buf, 64), -1);
  EXPECT_EQ(kab_read(archive.get(), ten, -1, buf, 64), -1);
  // An empty item allows offset 0 only, and reading there yields nothing.
  EXPECT_EQ(kab_read(archive.get(), empty, 0, buf, 64), 0);
  EXPECT_EQ(kab_read(archive.get(), empty, 1, buf, 64), -1);
}

TEST_F(KabReaderTest, ItemDataBeyondTheFileReadsAsNothing) {
  Archive archive = Open(AssembleArchive("", IndexEntry(5000, 100, 0644, "far")));
  ASSERT_TRUE(archive);
  char buf[16];
  // Item data that starts beyond the end of the file reads as 0 bytes, not as an error.
  EXPECT_EQ(kab_read(archive.get(), kab_find_item(archive.get(), "far"), 0, buf, 16), 0);
}

TEST_F(KabReaderTest, ItemsOfTwoGigabytesOrMoreCannotBeRead) {
  // A length of 0x80000000, one past the largest 32-bit int, makes even a 16-byte read at offset 0
  // fail with -1.
  Archive archive = Open(AssembleArchive("abc", IndexEntry(8, 0x80000000u, 0644, "huge")));
  ASSERT_TRUE(archive);
  char buf[16];
  EXPECT_EQ(kab_read(archive.get(), kab_find_item(archive.get(), "huge"), 0, buf, 16), -1);
}

TEST(KabNames, OnlyRelativeNamesWithoutParentComponentsAreSafe) {
  struct Case {
    const char* name;
    int safe;
  };
  // Only a whole component equal to '..' is refused, so '..a/b..' and 'a/.../b' pass. The empty
  // name and any name starting with '/' are refused too.
  for (const Case& c : std::vector<Case>{{"a", 1},
                                         {"dir/sub/file", 1},
                                         {"..a/b..", 1},
                                         {"a/.../b", 1},
                                         {"", 0},
                                         {"/etc/passwd", 0},
                                         {"..", 0},
                                         {"../x", 0},
                                         {"a/../../x", 0},
                                         {"a/..", 0}}) {
    EXPECT_EQ(kab_is_safe_name(c.name), c.safe) << c.name;
  }
}

}  // namespace
