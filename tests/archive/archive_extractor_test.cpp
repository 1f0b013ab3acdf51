#include "archive/archive_extractor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/raii.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/support/test_support.h"

using archive_fixtures::Bzip2;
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

class ExtractorTest : public ::testing::Test {
 protected:
  // Opens an archive of the given items with a fresh extractor.
  void Open(const std::vector<ArchiveItem>& items) {
    std::string path = dir_ / "test.kab";
    WriteFile(path, CreatorArchive(items, "release", "1.0"));
    ASSERT_EQ(extractor_.OpenArchive(path.c_str()), OK);
  }

  void OpenBytes(const std::string& bytes) {
    std::string path = dir_ / "raw.kab";
    WriteFile(path, bytes);
    ASSERT_EQ(extractor_.OpenArchive(path.c_str()), OK);
  }

  // Extracts `name` into a new file; returns the code, leaves the contents
  // in `*contents`.
  int Extract(const std::string& name, std::string* contents = nullptr) {
    std::string out = dir_ / "out";
    unlink(out.c_str());
    int rv = extractor_.ExtractFile(name.c_str(), out.c_str());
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
  std::string random(300 << 10, '\0');
  uint32_t state = 7;
  for (char& c : random) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 23);
  }
  const std::string compressed_random = Bzip2(dir_, random);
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
  EXPECT_TRUE(Exists(dir_ / "out"));
  EXPECT_EQ(contents, "");
  EXPECT_EQ(Extract("not-bzip2", &contents), ERR_DECOMPRESS);
  EXPECT_TRUE(Exists(dir_ / "out"));
  EXPECT_EQ(contents, "");
  EXPECT_EQ(Extract("missing"), ERR_READ);
  EXPECT_FALSE(Exists(dir_ / "out"));
  EXPECT_EQ(extractor_.ExtractFile("empty", (dir_ / "no-dir/out").c_str()), ERR_WRITE);
}

TEST_F(ExtractorTest, TruncatedStreamEndsWithDecompressError) {
  // Run in a child with an alarm, so that an endless loop fails the test
  // instead of hanging the suite.
  const std::string text = SampleText(600 << 10);
  std::string compressed = Bzip2(dir_, text);
  Open({{"cut", compressed.substr(0, compressed.size() / 2)},
        {"cut-at-end", compressed.substr(0, compressed.size() - 3)}});
  for (const char* name : {"cut", "cut-at-end"}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);
      _exit(Extract(name));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << name << " did not end";
    EXPECT_EQ(WEXITSTATUS(status), ERR_DECOMPRESS) << name;
  }
}

TEST_F(ExtractorTest, OnlyTheFirstStreamOfAnItemCounts) {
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
  const uint32_t entry_size = 13 + 5;
  std::string entry =
      IndexEntry(8 + 4 + entry_size, static_cast<uint32_t>(compressed.size()), 0644, "short");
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
  for (const Case& c : std::vector<Case>{{"exec", 0755}, {"private", 0600}, {"setuid", 0755}}) {
    EXPECT_EQ(Extract(c.name), OK) << c.name;
    EXPECT_EQ(Mode(dir_ / "out") & 07777, c.mode) << c.name;
  }
  // An existing file is truncated and keeps its mode.
  WriteFile(dir_ / "existing", "much longer old contents", 0640);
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
  EXPECT_EQ(extractor_.ExtractFileToStream("missing", stream.get()), ERR_READ);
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
  ASSERT_EQ(extractor_.OpenArchive(second.c_str()), OK);
  std::string contents;
  EXPECT_EQ(Extract("only-first"), ERR_READ);
  EXPECT_EQ(Extract("only-second", &contents), OK);
  EXPECT_EQ(contents, "2");

  testing::internal::CaptureStderr();
  EXPECT_EQ(extractor_.OpenArchive((dir_ / "missing.kab").c_str()), ERR_READ);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(extractor_.CheckArchiveOpen(), ERR_ARCHIVE_NOT_OPEN);
  WriteFile(dir_ / "bad.kab", PlainArchive({}));
  EXPECT_EQ(extractor_.OpenArchive((dir_ / "bad.kab").c_str()), ERR_READ);
}

TEST_F(ExtractorTest, UnwritableStreamIsAWriteError) {
  Open({{"a", Bzip2(dir_, "some bytes")}});
  UniqueFile full(fopen("/dev/full", "wb"));
  ASSERT_TRUE(full);
  setvbuf(full.get(), nullptr, _IONBF, 0);
  EXPECT_EQ(extractor_.ExtractFileToStream("a", full.get()), ERR_WRITE);
}

TEST(UpdateArchive, StartsWithNoArchiveOpen) {
  EXPECT_EQ(update_archive.CheckArchiveOpen(), ERR_ARCHIVE_NOT_OPEN);
}

}  // namespace
