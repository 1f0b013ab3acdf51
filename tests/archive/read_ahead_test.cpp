// SPDX-License-Identifier: MIT
// The decoders' memory requests and the read-ahead's bound on memory held
// for the items after the next one.
#include "archive/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "archive/item_decoder.h"
#include "archive/kab.h"
#include "common/errors.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/support/test_support.h"

using archive_fixtures::Filter;
using test_formats::ArchiveItem;
using test_formats::CreatorArchive;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

class ReadAheadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (archive_) kab_close(archive_);
  }

  void Open(const std::vector<ArchiveItem>& items) {
    const std::string path = dir_ / "test.kab";
    WriteFile(path, CreatorArchive(items, "release", "1.0"));
    archive_ = kab_open(path.c_str());
    ASSERT_NE(archive_, nullptr);
  }

  const KabItem* Item(const char* name) {
    const KabItem* item = kab_find_item(archive_, name);
    EXPECT_NE(item, nullptr) << name;
    return item;
  }

  // DecodeItem with the read-ahead's buffer sizes; `*asked` collects the
  // gate's calls, which the gate answers with `answer`.
  int Decode(const char* name, std::string* out, std::vector<uint64_t>* asked, int answer = OK) {
    std::vector<unsigned char> in(256 << 10), decoded(256 << 10);
    const DecodeBuffers buffers{in.data(), in.size(), decoded.data(), decoded.size()};
    return DecodeItem(
        archive_, Item(name), &lock_, buffers,
        [out](const unsigned char* data, size_t size) {
          out->append(reinterpret_cast<const char*>(data), size);
          return OK;
        },
        [asked, answer](uint64_t bytes) {
          asked->push_back(bytes);
          return answer;
        });
  }

  TempDir dir_;
  KabArchive* archive_ = nullptr;
  std::mutex lock_;
};

const std::string& Data() {
  static const std::string data = archive_fixtures::SampleText(200000);
  return data;
}

// Each decoder asks before it takes its large memory (the bzip2 block, the
// xz dictionary, the zstd window, as the stream declares them, not as large
// as the data), and small ones take theirs without asking.
TEST_F(ReadAheadTest, DecodersAskForWhatTheStreamDeclaresBeforeTakingIt) {
  struct Case {
    const char* name;
    const char* compress;
    uint64_t at_least;  // 0: never asks
    uint64_t at_most;
  };
  const Case cases[] = {
      {"bzip2-9", "bzip2 -9 -c", 3600000, 4 * kMiB},
      {"bzip2-1", "bzip2 -1 -c", 400000, kMiB},
      {"xz-8MiB", "xz -c --lzma2=dict=8MiB", 8 * kMiB, 9 * kMiB},
      {"xz-64KiB", "xz -c --lzma2=dict=64KiB", 0, 0},
      // Without a content size in the frame, the window is what it says.
      {"zstd-8MiB", "cat | zstd -q -c --zstd=wlog=23", 8 * kMiB, 9 * kMiB},
  };
  std::vector<ArchiveItem> items;
  for (const Case& c : cases) items.push_back({c.name, Filter(dir_, c.compress, Data())});
  Open(items);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    std::vector<uint64_t> asked;
    EXPECT_EQ(Decode(c.name, &out, &asked), OK);
    EXPECT_TRUE(out == Data());
    if (c.at_least == 0) {
      EXPECT_TRUE(asked.empty());
    } else {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_GE(asked[0], c.at_least);
      EXPECT_LE(asked[0], c.at_most);
    }
  }
}

// A gate that says no stops the item before a byte is decoded, with its code.
TEST_F(ReadAheadTest, RefusedMemoryStopsTheItemWithTheGatesCode) {
  Open({{"xz", Filter(dir_, "xz -c --lzma2=dict=8MiB", Data())},
        {"zstd", Filter(dir_, "cat | zstd -q -c --zstd=wlog=23", Data())},
        {"bzip2", Filter(dir_, "bzip2 -9 -c", Data())}});
  for (const char* name : {"xz", "zstd", "bzip2"}) {
    SCOPED_TRACE(name);
    std::string out;
    std::vector<uint64_t> asked;
    EXPECT_EQ(Decode(name, &out, &asked, ERR_ARCHIVE_MEMORY), ERR_ARCHIVE_MEMORY);
    EXPECT_EQ(out, "");
  }
}

// With room for less than one dictionary ahead, items that need large ones
// wait until they are next instead of blocking each other, and every item
// still comes out whole and in order.
TEST_F(ReadAheadTest, ItemsLargerThanTheBoundStillComeOutInOrder) {
  std::vector<ArchiveItem> items;
  std::vector<std::string> expected;
  const char* compressors[] = {"xz -c --lzma2=dict=8MiB", "cat | zstd -q -c --zstd=wlog=23",
                               "bzip2 -9 -c"};
  for (int i = 0; i < 9; ++i) {
    expected.push_back(Data() + std::to_string(i));
    items.push_back(
        {"item" + std::to_string(i), Filter(dir_, compressors[i % 3], expected.back())});
  }
  Open(items);
  std::vector<const KabItem*> order;
  for (const ArchiveItem& item : items) order.push_back(Item(item.name.c_str()));
  ReadAhead::Limits limits;
  limits.bytes_ahead = 64 << 10;
  std::unique_ptr<ReadAhead> read_ahead = ReadAhead::Start(archive_, &lock_, order, limits);
  ASSERT_TRUE(read_ahead);
  for (size_t i = 0; i < order.size(); ++i) {
    std::string out;
    EXPECT_EQ(read_ahead->Take(order[i],
                               [&out](const unsigned char* data, size_t size) {
                                 out.append(reinterpret_cast<const char*>(data), size);
                                 return OK;
                               }),
              OK);
    EXPECT_TRUE(out == expected[i]) << i;
  }
}

}  // namespace
