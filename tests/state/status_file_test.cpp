// SPDX-License-Identifier: MIT
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/fileops/fileops_fixture.h"
#include "tests/support/test_support.h"
#include "updater/state/update_state.h"

namespace {

using namespace fileops_test;

// Each test sets the update directory with UseUpdateDir before it calls Write or Status; until
// then dir_ is empty, so Write would pass an empty directory.
class StatusFileTest : public FileOpsTest {
 protected:
  void UseUpdateDir(const std::string& relative) { dir_ = Path(relative); }
  bool Write(const char* text) { return WriteStatus(dir_, text); }
  std::string Status() { return ReadFile(dir_ + "/update.status"); }

 private:
  std::string dir_;
};

TEST_F(StatusFileTest, CreatesTheMissingUpdateDirectoryWithMode0755) {
  umask(0);  // the mode asked for shows whole
  UseUpdateDir("a/b");
  EXPECT_TRUE(Write("applying"));
  EXPECT_EQ(Status(), "applying");
  // Mode reads with lstat, so the value holds the S_IFDIR type bits as well as the permissions,
  // and both the new parent "a" and "a/b" must have them.
  EXPECT_EQ(Mode(Path("a")), S_IFDIR | 0755);
  EXPECT_EQ(Mode(Path("a/b")), S_IFDIR | 0755);
}

TEST_F(StatusFileTest, EachWriteReplacesTheWholeContent) {
  UseUpdateDir("u");
  ASSERT_TRUE(Write("applying"));
  ASSERT_TRUE(Write("failed: 7\n"));
  EXPECT_EQ(Status(), "failed: 7\n");
  // "failed: 7\n" is 9 characters plus the newline, so 10 bytes shows that nothing of the earlier
  // "applying" was kept or appended.
  EXPECT_EQ(Status().size(), 10u);
}

TEST_F(StatusFileTest, ReturnsFalseWhenTheFileCannotBeWritten) {
  MakeDirs(Path("locked"), 0555);
  UseUpdateDir("locked");
  // Write runs in a forked child that has become nobody, which cannot write into the 0555
  // directory; the child's exit code carries Write's result.
  EXPECT_EQ(RunAsNobody([this] { return Write("applying") ? 1 : 0; }), 0);
  EXPECT_FALSE(Exists(Path("locked/update.status")));

  // The missing subdirectory cannot be created inside the read-only parent either, and a failed
  // attempt must not leave it behind.
  UseUpdateDir("locked/missing");
  EXPECT_EQ(RunAsNobody([this] { return Write("applying") ? 1 : 0; }), 0);
  EXPECT_FALSE(Exists(Path("locked/missing")));
}

TEST_F(StatusFileTest, ReturnsFalseWhenTheTextDoesNotReachTheDisk) {
  // The text stays in the stream's buffer until the close, where the write
  // beyond the file size limit fails.
  UseUpdateDir("u");
  // The directory is made beforehand, so the child's only write under the limit is the status
  // text.
  MakeDirs(Path("u"));
  EXPECT_EQ(RunWithFileSizeLimit(4, [this] { return Write("applying") ? 1 : 0; }), 0);
}

TEST_F(StatusFileTest, AFailedWriteLeavesThePreviousStatusWhole) {
  UseUpdateDir("u");
  ASSERT_TRUE(Write("applying"));
  // "succeeded\n" is 10 bytes, over the 4-byte limit, so this write fails; the old text must
  // survive and no update.status.new may be left next to it.
  EXPECT_EQ(RunWithFileSizeLimit(4, [this] { return Write("succeeded\n") ? 1 : 0; }), 0);
  EXPECT_EQ(Status(), "applying");
  EXPECT_FALSE(Exists(Path("u/update.status.new")));
}

TEST_F(StatusFileTest, ReturnsFalseWithoutAnUpdateDirectory) {
  // An empty update directory string is rejected.
  EXPECT_FALSE(WriteStatus("", "applying"));
}

TEST_F(StatusFileTest, FailedStatusCarriesTheCodeAndALogLine) {
  UseUpdateDir("u");
  testing_support::LogCapture log;
  // The capture is set up first so the log line lands in its file; code 44 yields "failed: 44\n"
  // in the file and the same text without the newline in the log.
  ASSERT_TRUE(WriteFailedStatus(Path("u"), 44));
  EXPECT_EQ(Status(), "failed: 44\n");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"failed: 44"});
}

}  // namespace
