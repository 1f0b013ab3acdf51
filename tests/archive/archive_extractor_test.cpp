// SPDX-License-Identifier: MIT
#include "archive/archive_extractor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/raii.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/support/test_support.h"

using archive_fixtures::Bzip2;
using archive_fixtures::Filter;
using archive_fixtures::SampleText;
using archive_fixtures::ScopedUmask;
using test_formats::ArchiveItem;
using test_formats::Be32;
using test_formats::CreatorArchive;
using test_formats::IndexEntry;
using test_formats::PlainArchive;
using testing_support::Exists;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Each test gets its own temporary directory and one extractor. Open and OpenBytes replace
// whatever archive the extractor had open, and every extraction writes to the same path, dir_/out.
class ExtractorTest : public ::testing::Test {
 protected:
  // Opens an archive of the given items with a fresh extractor.
  void Open(const std::vector<ArchiveItem>& items) {
    std::string path = dir_ / "test.kab";
    WriteFile(path, CreatorArchive(items, "release", "1.0"));
    // ASSERT here returns only from Open; the calling test goes on with whatever archive was open
    // before.
    ASSERT_EQ(extractor_.OpenArchive(path.c_str()), OK);
  }

  // Writes the given bytes as they are, for archives the builder does not make, such as one whose
  // data is cut short.
  void OpenBytes(const std::string& bytes) {
    std::string path = dir_ / "raw.kab";
    WriteFile(path, bytes);
    ASSERT_EQ(extractor_.OpenArchive(path.c_str()), OK);
  }

  // Extracts `name` into a new file; returns the code, leaves the contents
  // in `*contents`.
  int Extract(const std::string& name, std::string* contents = nullptr) {
    std::string out = dir_ / "out";
    // Removing the old output first lets the tests tell a failure that created the file from one
    // that never opened it.
    unlink(out.c_str());
    int rv = extractor_.ExtractFile(name.c_str(), out.c_str());
    // The file is read even after a failure, so a test can check what was left behind.
    if (contents) *contents = ReadFile(out);
    return rv;
  }

  TempDir dir_;
  ArchiveExtractor extractor_;
};

TEST_F(ExtractorTest, ItemsCompressedByTheBzip2ProgramComeBackWhole) {
  // Larger than the 256 KiB output buffer, and larger than the input buffer
  // once compressed.
  const std::string large = SampleText(1 << 20);
  // A linear congruential generator, taking the top bits of each state, fills 300 KiB with bytes
  // that barely compress. Seed 7 gives the same bytes on every run.
  std::string random(300 << 10, '\0');
  uint32_t state = 7;
  for (char& c : random) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 23);
  }
  const std::string compressed_random = Bzip2(dir_, random);
  // 262144 bytes is the 256 KiB named above; the assertion makes sure the input buffer is really
  // exceeded.
  ASSERT_GT(compressed_random.size(), 262144u);
  Open({{"small", Bzip2(dir_, "hello\n")},
        {"large", Bzip2(dir_, large)},
        {"random", compressed_random},
        {"zero-bytes", Bzip2(dir_, "")}});
  std::string contents;
  EXPECT_EQ(Extract("small", &contents), OK);
  EXPECT_EQ(contents, "hello\n");
  EXPECT_EQ(Extract("large", &contents), OK);
  EXPECT_TRUE(contents == large) << "size " << contents.size();
  EXPECT_EQ(Extract("random", &contents), OK);
  EXPECT_TRUE(contents == random) << "size " << contents.size();
  EXPECT_EQ(Extract("zero-bytes", &contents), OK);
  EXPECT_EQ(contents, "");
}

TEST_F(ExtractorTest, FailuresGiveTheirCodesAndLeaveWhatWasWritten) {
  Open({{"empty", ""}, {"not-bzip2", "this is plain text, not a bzip2 stream"}});
  std::string contents = "unset";
  EXPECT_EQ(Extract("empty", &contents), ERR_EMPTY_CONTENT);
  // The output is opened before decoding: an empty or undecodable item leaves an empty file. A
  // missing item gives ERR_READ and never creates one.
  EXPECT_TRUE(Exists(dir_ / "out"));
  EXPECT_EQ(contents, "");
  EXPECT_EQ(Extract("not-bzip2", &contents), ERR_DECOMPRESS);
  EXPECT_TRUE(Exists(dir_ / "out"));
  EXPECT_EQ(contents, "");
  EXPECT_EQ(Extract("missing"), ERR_READ);
  EXPECT_FALSE(Exists(dir_ / "out"));
  // An output path inside a directory that does not exist gives ERR_WRITE.
  EXPECT_EQ(extractor_.ExtractFile("empty", (dir_ / "no-dir/out").c_str()), ERR_WRITE);
}

TEST_F(ExtractorTest, TruncatedStreamEndsWithDecompressError) {
  // Run in a child with an alarm, so that an endless loop fails the test
  // instead of hanging the suite.
  const std::string text = SampleText(600 << 10);
  std::string compressed = Bzip2(dir_, text);
  // One copy is cut in half, the other lacks only its last 3 bytes, the case where a decoder
  // waiting for more input could go on forever.
  Open({{"cut", compressed.substr(0, compressed.size() / 2)},
        {"cut-at-end", compressed.substr(0, compressed.size() - 3)}});
  for (const char* name : {"cut", "cut-at-end"}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child exits with its extraction's code. After 20 seconds the alarm's signal kills it,
    // and WIFEXITED then reports the hang.
    if (child == 0) {
      alarm(20);
      _exit(Extract(name));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << name << " did not end";
    // The code reaches the parent through the exit status, which keeps only its low eight bits.
    EXPECT_EQ(WEXITSTATUS(status), ERR_DECOMPRESS) << name;
  }
}

TEST_F(ExtractorTest, OnlyTheFirstStreamOfAnItemCounts) {
  // Two bzip2 streams back to back give only the first, and bytes after the first stream are
  // ignored rather than treated as an error.
  Open({{"two", Bzip2(dir_, "first\n") + Bzip2(dir_, "second\n")},
        {"trailing", Bzip2(dir_, "data\n") + "garbage after the stream"}});
  std::string contents;
  EXPECT_EQ(Extract("two", &contents), OK);
  EXPECT_EQ(contents, "first\n");
  EXPECT_EQ(Extract("trailing", &contents), OK);
  EXPECT_EQ(contents, "data\n");
}

TEST_F(ExtractorTest, DataPastTheEndOfTheFileIsAReadError) {
  // The index first, then the item's data, cut short by the end of the file.
  std::string compressed = Bzip2(dir_, SampleText(100000));
  // The entry size is 13 plus 5, the length of the name "short". The data offset 8 + 4 +
  // entry_size points just past the entry in the bytes built below: 4 bytes of "KAB1", two 4-byte
  // big-endian numbers, then the entry.
  const uint32_t entry_size = 13 + 5;
  std::string entry =
      IndexEntry(8 + 4 + entry_size, static_cast<uint32_t>(compressed.size()), 0644, "short");
  // Only 100 compressed bytes follow, so the entry claims more data than the file holds.
  OpenBytes("KAB1" + Be32(8) + Be32(entry_size) + entry + compressed.substr(0, 100));
  EXPECT_EQ(Extract("short"), ERR_READ);
}

TEST_F(ExtractorTest, NewFilesGetTheItemModeUnderTheUmask) {
  std::string data = Bzip2(dir_, "x");
  Open({{"exec", data, 0777}, {"private", data, 0600}, {"setuid", data, 04755}});
  ScopedUmask mask(022);
  struct Case {
    const char* name;
    mode_t mode;
  };
  // Under umask 022, 0777 becomes 0755 and 0600 stays; the setuid item also comes out as 0755, so
  // that bit is not carried over.
  for (const Case& c : std::vector<Case>{{"exec", 0755}, {"private", 0600}, {"setuid", 0755}}) {
    EXPECT_EQ(Extract(c.name), OK) << c.name;
    EXPECT_EQ(Mode(dir_ / "out") & 07777, c.mode) << c.name;
  }
  // An existing file is truncated and keeps its mode.
  WriteFile(dir_ / "existing", "much longer old contents", 0640);
  // Writing "x" over a longer file must leave none of the old bytes after it.
  EXPECT_EQ(extractor_.ExtractFile("exec", (dir_ / "existing").c_str()), OK);
  EXPECT_EQ(ReadFile(dir_ / "existing"), "x");
  EXPECT_EQ(Mode(dir_ / "existing") & 07777, 0640u);
}

TEST_F(ExtractorTest, StreamExtractionLeavesTheStreamOpen) {
  Open({{"a", Bzip2(dir_, "first\n")}, {"b", Bzip2(dir_, "second\n")}});
  std::string out = dir_ / "stream";
  UniqueFile stream(fopen(out.c_str(), "wb"));
  ASSERT_TRUE(stream);
  EXPECT_EQ(extractor_.ExtractFileToStream("a", stream.get()), OK);
  EXPECT_EQ(extractor_.ExtractFileToStream("b", stream.get()), OK);
  // A missing item writes nothing, so the stream ends up holding just the two items, in order.
  EXPECT_EQ(extractor_.ExtractFileToStream("missing", stream.get()), ERR_READ);
  // fclose is checked because buffered bytes may be written only then; release hands the FILE over
  // so UniqueFile does not close it again.
  ASSERT_EQ(fclose(stream.release()), 0);
  EXPECT_EQ(ReadFile(out), "first\nsecond\n");
}

TEST_F(ExtractorTest, NothingIsExtractedWithoutAnOpenArchive) {
  EXPECT_EQ(extractor_.CheckArchiveOpen(), ERR_ARCHIVE_NOT_OPEN);
  EXPECT_EQ(extractor_.ExtractFile("a", (dir_ / "out").c_str()), ERR_ARCHIVE_NOT_OPEN);
  EXPECT_EQ(extractor_.ExtractFileToStream("a", stdout), ERR_ARCHIVE_NOT_OPEN);
  EXPECT_FALSE(Exists(dir_ / "out"));

  Open({{"a", Bzip2(dir_, "x")}});
  EXPECT_EQ(extractor_.CheckArchiveOpen(), OK);
  // After CloseArchive every call acts as it did before the first open.
  extractor_.CloseArchive();
  EXPECT_EQ(extractor_.CheckArchiveOpen(), ERR_ARCHIVE_NOT_OPEN);
  EXPECT_EQ(extractor_.ExtractFile("a", (dir_ / "out").c_str()), ERR_ARCHIVE_NOT_OPEN);
}

TEST_F(ExtractorTest, OpeningAnotherArchiveReplacesTheFirst) {
  std::string first = dir_ / "first.kab";
  std::string second = dir_ / "second.kab";
  WriteFile(first, CreatorArchive({{"only-first", Bzip2(dir_, "1")}}, "release", "1.0"));
  WriteFile(second, CreatorArchive({{"only-second", Bzip2(dir_, "2")}}, "release", "1.0"));
  ASSERT_EQ(extractor_.OpenArchive(first.c_str()), OK);
  // Opening a second archive needs no CloseArchive first.
  ASSERT_EQ(extractor_.OpenArchive(second.c_str()), OK);
  std::string contents;
  EXPECT_EQ(Extract("only-first"), ERR_READ);
  EXPECT_EQ(Extract("only-second", &contents), OK);
  EXPECT_EQ(contents, "2");

  // Capturing keeps whatever the failed open prints out of the test output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(extractor_.OpenArchive((dir_ / "missing.kab").c_str()), ERR_READ);
  testing::internal::GetCapturedStderr();
  // A failed open leaves no archive open, not even the one that was open before it.
  EXPECT_EQ(extractor_.CheckArchiveOpen(), ERR_ARCHIVE_NOT_OPEN);
  // An archive made by PlainArchive with no items is refused with ERR_READ as well.
  WriteFile(dir_ / "bad.kab", PlainArchive({}));
  EXPECT_EQ(extractor_.OpenArchive((dir_ / "bad.kab").c_str()), ERR_READ);
}

// Each extractor has buffers of its own: closing one (here by destroying
// it) leaves another in the middle of its work able to go on.
TEST_F(ExtractorTest, ClosingAnotherExtractorLeavesThisOneWorking) {
  Open({{"a", Bzip2(dir_, "first item")}, {"b", Bzip2(dir_, "second item")}});
  std::string contents;
  // Extracting "a" first leaves this extractor in the middle of its work while the other one is
  // created and destroyed.
  ASSERT_EQ(Extract("a", &contents), OK);
  {
    ArchiveExtractor other;
    ASSERT_EQ(other.OpenArchive((dir_ / "test.kab").c_str()), OK);
  }
  EXPECT_EQ(Extract("b", &contents), OK);
  EXPECT_EQ(contents, "second item");
}

TEST_F(ExtractorTest, UnwritableStreamIsAWriteError) {
  Open({{"a", Bzip2(dir_, "some bytes")}});
  UniqueFile full(fopen("/dev/full", "wb"));
  ASSERT_TRUE(full);
  // Writes to /dev/full fail for lack of space. With buffering off, the failure reaches the
  // extractor's own write call instead of a later fclose.
  setvbuf(full.get(), nullptr, _IONBF, 0);
  EXPECT_EQ(extractor_.ExtractFileToStream("a", full.get()), ERR_WRITE);
}

// Data that compresses to more than the 256 KiB buffers of the extractor
// (random bytes) after a long compressible stretch.
std::string MixedData() {
  // The seed differs from the one above. The result is the same on every call, so a test can
  // compare against a second call.
  std::string random(300 << 10, '\0');
  uint32_t state = 11;
  for (char& c : random) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 23);
  }
  // 256 KiB of text come first, so the random part starts deep in the stream.
  return SampleText(1 << 18) + random;
}

// Items written by the codecs' own programs, which this code did not make.
struct Codec {
  const char* name;
  const char* compress;  // a command line from standard input to output
};
// Each command runs through Filter. "cat |" feeds zstd from a pipe, the case that the name says
// leaves the size out of the frame header.
const Codec kCodecs[] = {
    {"bzip2", "bzip2 -9 -c"},
    {"xz", "xz -6 -c"},
    {"xz-check-sha256-multi-block", "xz -c --check=sha256 --block-size=200000"},
    {"xz-x86-filter", "xz -c --x86 --lzma2=preset=6"},
    {"zstd", "zstd -12 -q -c"},
    {"zstd-no-size-in-header", "cat | zstd -3 -q -c"},
};

TEST_F(ExtractorTest, EveryCodecComesBackWholeFromItsFirstBytes) {
  const std::string data = MixedData();
  // Each codec reopens the same test.kab path with fresh items.
  for (const Codec& codec : kCodecs) {
    SCOPED_TRACE(codec.name);
    const std::string compressed = Filter(dir_, codec.compress, data);
    ASSERT_GT(compressed.size(), 262144u);
    Open({{"big", compressed},
          {"small", Filter(dir_, codec.compress, "hello\n")},
          {"zero-bytes", Filter(dir_, codec.compress, "")}});
    std::string contents;
    EXPECT_EQ(Extract("big", &contents), OK);
    EXPECT_TRUE(contents == data) << "size " << contents.size();
    EXPECT_EQ(Extract("small", &contents), OK);
    EXPECT_EQ(contents, "hello\n");
    EXPECT_EQ(Extract("zero-bytes", &contents), OK);
    EXPECT_EQ(contents, "");
  }
}

// A damaged or cut item of any codec ends with ERR_DECOMPRESS, never a
// hang; a child with an alarm turns a hang into a failure.
TEST_F(ExtractorTest, DamagedItemsOfEveryCodecFailToDecompress) {
  const std::string data = SampleText(600 << 10);
  for (const Codec& codec : kCodecs) {
    const std::string compressed = Filter(dir_, codec.compress, data);
    std::string flipped = compressed;
    // One copy has bits flipped in the middle and another at byte 8, near the start. The last
    // three items cut the stream at half, one byte short of its end, and after 6 bytes.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    std::string header_damaged = compressed;
    header_damaged[8] = static_cast<char>(header_damaged[8] ^ 0x10);
    Open({{"flipped", flipped},
          {"header", header_damaged},
          {"cut", compressed.substr(0, compressed.size() / 2)},
          {"cut-at-end", compressed.substr(0, compressed.size() - 1)},
          {"magic-only", compressed.substr(0, 6)}});
    for (const char* name : {"flipped", "header", "cut", "cut-at-end", "magic-only"}) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        alarm(20);
        _exit(Extract(name));
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << codec.name << " " << name << " did not end";
      EXPECT_EQ(WEXITSTATUS(status), ERR_DECOMPRESS) << codec.name << " " << name;
    }
  }
}

TEST_F(ExtractorTest, XzItemIsOneStreamAndZstdItemEveryFrame) {
  // xz, like bzip2, stops after the first stream; zstd decodes every frame, so bytes after a frame
  // that do not form a frame fail the item.
  const std::string xz_first = Filter(dir_, "xz -c", "first\n");
  const std::string zstd_first = Filter(dir_, "zstd -q -c", "first\n");
  const std::string zstd_second = Filter(dir_, "zstd -q -c", "second\n");
  Open({{"xz-two", xz_first + Filter(dir_, "xz -c", "second\n")},
        {"zstd-two", zstd_first + zstd_second},
        {"zstd-trailing", zstd_first + "garbage after the frame"}});
  std::string contents;
  EXPECT_EQ(Extract("xz-two", &contents), OK);
  EXPECT_EQ(contents, "first\n");
  EXPECT_EQ(Extract("zstd-two", &contents), OK);
  EXPECT_EQ(contents, "first\nsecond\n");
  EXPECT_EQ(Extract("zstd-trailing"), ERR_DECOMPRESS);
}

// The memory an item may ask for is bounded: a dictionary or window above
// 64 MiB is refused before it is allocated, with a log line that says what
// the item asked for.
TEST_F(ExtractorTest, DictionaryOrWindowAbove64MiBIsRefused) {
  testing_support::LogCapture log;
  const std::string data = SampleText(100000);
  // dict=64MiB is at the limit and allowed, while 128MiB is above it; wlog 26 and 27 are windows
  // of 2^26 = 64 MiB and 2^27 = 128 MiB. The zstd input goes through cat, so the window is not
  // shrunk to fit the 100000-byte input.
  Open({{"xz-64", Filter(dir_, "xz -c --lzma2=dict=64MiB", data)},
        {"xz-128", Filter(dir_, "xz -c --lzma2=dict=128MiB", data)},
        {"zstd-64", Filter(dir_, "cat | zstd -q -c --zstd=wlog=26", data)},
        {"zstd-128", Filter(dir_, "cat | zstd -q -c --zstd=wlog=27", data)}});
  std::string contents;
  EXPECT_EQ(Extract("xz-64", &contents), OK);
  EXPECT_TRUE(contents == data);
  EXPECT_EQ(Extract("zstd-64", &contents), OK);
  EXPECT_TRUE(contents == data);
  EXPECT_EQ(Extract("xz-128"), ERR_DECOMPRESS);
  EXPECT_EQ(Extract("zstd-128"), ERR_DECOMPRESS);
  std::vector<std::string> lines = log.Lines();
  auto said = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  EXPECT_EQ(said("item xz-128 needs a 128 MiB dictionary; the limit is 64 MiB"), 1);
  EXPECT_EQ(said("item zstd-128 needs a 128 MiB window; the limit is 64 MiB"), 1);
  // Both allowed items end in "-64", so any line naming one of them contains "-64 "; there must be
  // none.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.find("-64 ") != std::string::npos; }),
      0);
}

// Decoding ahead: the extractions, asked in any order, give what they give
// without it, and a damaged item fails only its own extraction.
TEST_F(ExtractorTest, ReadAheadGivesEachExtractionItsOwnBytesAndResult) {
  const std::string data = MixedData();
  std::string damaged = Filter(dir_, "xz -c", data);
  // The damaged xz item sits between good ones in the announced order, so its failure must stay
  // with it.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  Open({{"a", Filter(dir_, "zstd -q -c", data)},
        {"b", Bzip2(dir_, "b\n")},
        {"damaged", damaged},
        {"c", Filter(dir_, "xz -c", data + "c")},
        {"empty", ""},
        {"d", Bzip2(dir_, "d\n")},
        {"unannounced", Bzip2(dir_, "u\n")}});
  // The list names a missing item, an empty one, "b" twice and "skipped", which the archive lacks.
  // The extractions below come in a different order, and each must give the same result it would
  // give without read-ahead.
  extractor_.StartReadAhead({"a", "b", "damaged", "c", "missing", "empty", "b", "skipped", "d"});
  std::string contents;
  EXPECT_EQ(Extract("a", &contents), OK);
  EXPECT_TRUE(contents == data);
  EXPECT_EQ(Extract("b", &contents), OK);
  EXPECT_EQ(contents, "b\n");
  EXPECT_EQ(Extract("damaged"), ERR_DECOMPRESS);
  // An item the list never named is still extracted whole.
  EXPECT_EQ(Extract("unannounced", &contents), OK);
  EXPECT_EQ(contents, "u\n");
  EXPECT_EQ(Extract("c", &contents), OK);
  EXPECT_TRUE(contents == data + "c");
  EXPECT_EQ(Extract("missing"), ERR_READ);
  EXPECT_EQ(Extract("empty"), ERR_EMPTY_CONTENT);
  // "b" again is skipped: the next extraction takes "d" from further on.
  EXPECT_EQ(Extract("d", &contents), OK);
  EXPECT_EQ(contents, "d\n");
  // With the list used up, "a" can be extracted again from the start.
  EXPECT_EQ(Extract("a", &contents), OK);
  EXPECT_TRUE(contents == data);
  // Closing must also end whatever decoding ahead is still under way.
  extractor_.CloseArchive();
}

TEST_F(ExtractorTest, ReadAheadStopsCleanlyWithItemsLeft) {
  const std::string compressed = Filter(dir_, "zstd -q -c", MixedData());
  Open({{"a", compressed}, {"b", compressed}, {"c", compressed}});
  // a, b and c hold the same bytes. Only the first of the six announced extractions is taken
  // before the list is replaced.
  extractor_.StartReadAhead({"a", "b", "c", "a", "b", "c"});
  EXPECT_EQ(Extract("a"), OK);
  // A new list replaces the old one while work on it is still pending.
  extractor_.StartReadAhead({"c"});
  std::string contents;
  EXPECT_EQ(Extract("c", &contents), OK);
  EXPECT_TRUE(contents == MixedData());
  extractor_.CloseArchive();  // with nothing taken yet
}

TEST_F(ExtractorTest, ReadAheadWriteErrorFailsOnlyThatItem) {
  Open({{"a", Filter(dir_, "zstd -q -c", MixedData())}, {"b", Bzip2(dir_, "b\n")}});
  extractor_.StartReadAhead({"a", "b"});
  UniqueFile full(fopen("/dev/full", "wb"));
  ASSERT_TRUE(full);
  setvbuf(full.get(), nullptr, _IONBF, 0);
  // The failed write of "a" must not spoil the decoding already under way for "b".
  EXPECT_EQ(extractor_.ExtractFileToStream("a", full.get()), ERR_WRITE);
  std::string contents;
  EXPECT_EQ(Extract("b", &contents), OK);
  EXPECT_EQ(contents, "b\n");
}

TEST(UpdateArchive, StartsWithNoArchiveOpen) {
  // A freshly built extractor has no archive open until OpenArchive succeeds.
  ArchiveExtractor extractor;
  EXPECT_EQ(extractor.CheckArchiveOpen(), ERR_ARCHIVE_NOT_OPEN);
}

}  // namespace
