#include "common/update_log.h"

#include <sys/wait.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

class UpdateLogTest : public ::testing::Test {
 protected:
  void SetUp() override { GetUpdateLog().CloseFile(); }
  void TearDown() override { GetUpdateLog().CloseFile(); }
  TempDir dir;
};

TEST_F(UpdateLogTest, WritesLinesExactlyWithOneNewline) {
  GetUpdateLog().OpenFile(dir.path().c_str(), "update.log", nullptr, false);
  GetUpdateLog().WriteLine("SOURCE DIRECTORY %s", "/tmp/u");
  GetUpdateLog().WriteLine("failed: %d", 7);
  GetUpdateLog().CloseFile();
  EXPECT_EQ(ReadFile(dir / "update.log"), "SOURCE DIRECTORY /tmp/u\nfailed: 7\n");
}

TEST_F(UpdateLogTest, TruncatesWithoutAppend) {
  WriteFile(dir / "update.log", "old line\n");
  GetUpdateLog().OpenFile(dir.path().c_str(), "update.log", nullptr, false);
  GetUpdateLog().WriteLine("new");
  GetUpdateLog().CloseFile();
  EXPECT_EQ(ReadFile(dir / "update.log"), "new\n");
}

TEST_F(UpdateLogTest, AppendsToFirstNameWhenItExists) {
  WriteFile(dir / "last-update.log", "earlier\n");
  WriteFile(dir / "update.log", "other\n");
  GetUpdateLog().OpenFile(dir.path().c_str(), "last-update.log", "update.log", true);
  GetUpdateLog().WriteLine("later");
  GetUpdateLog().CloseFile();
  EXPECT_EQ(ReadFile(dir / "last-update.log"), "earlier\nlater\n");
  EXPECT_EQ(ReadFile(dir / "update.log"), "other\n");
}

TEST_F(UpdateLogTest, AppendsToAlternateWhenFirstIsMissing) {
  WriteFile(dir / "update.log", "earlier\n");
  GetUpdateLog().OpenFile(dir.path().c_str(), "last-update.log", "update.log", true);
  GetUpdateLog().WriteLine("later");
  GetUpdateLog().CloseFile();
  EXPECT_EQ(ReadFile(dir / "update.log"), "earlier\nlater\n");
  EXPECT_FALSE(Exists(dir / "last-update.log"));
}

TEST_F(UpdateLogTest, CreatesAlternateWhenNeitherExists) {
  GetUpdateLog().OpenFile(dir.path().c_str(), "last-update.log", "update.log", true);
  GetUpdateLog().WriteLine("first");
  GetUpdateLog().CloseFile();
  EXPECT_EQ(ReadFile(dir / "update.log"), "first\n");
  EXPECT_FALSE(Exists(dir / "last-update.log"));
}

TEST_F(UpdateLogTest, SecondOpenWhileOpenChangesNothing) {
  GetUpdateLog().OpenFile(dir.path().c_str(), "a.log", nullptr, false);
  GetUpdateLog().OpenFile(dir.path().c_str(), "b.log", nullptr, false);
  GetUpdateLog().WriteLine("x");
  GetUpdateLog().CloseFile();
  EXPECT_EQ(ReadFile(dir / "a.log"), "x\n");
  EXPECT_FALSE(Exists(dir / "b.log"));
}

TEST_F(UpdateLogTest, LinesBeforeOpenAndAfterCloseAreDropped) {
  GetUpdateLog().WriteLine("before");
  GetUpdateLog().OpenFile(dir.path().c_str(), "update.log", nullptr, false);
  GetUpdateLog().WriteLine("during");
  GetUpdateLog().CloseFile();
  GetUpdateLog().WriteLine("after");
  GetUpdateLog().CloseFile();
  EXPECT_EQ(ReadFile(dir / "update.log"), "during\n");
}

TEST_F(UpdateLogTest, FailedOpenLeavesLogClosed) {
  GetUpdateLog().OpenFile((dir / "missing-dir").c_str(), "update.log", nullptr, false);
  GetUpdateLog().WriteLine("dropped");
  GetUpdateLog().OpenFile(dir.path().c_str(), "update.log", nullptr, false);
  GetUpdateLog().WriteLine("kept");
  GetUpdateLog().CloseFile();
  EXPECT_EQ(ReadFile(dir / "update.log"), "kept\n");
}

TEST_F(UpdateLogTest, OpenLogIsFlushedAtProcessExit) {
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    GetUpdateLog().OpenFile(dir.path().c_str(), "update.log", nullptr, false);
    GetUpdateLog().WriteLine("written by the child");
    exit(0);  // normal exit, no CloseFile
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(ReadFile(dir / "update.log"), "written by the child\n");
}

TEST(GetUpdateLogTest, ReturnsSameObject) { EXPECT_EQ(&GetUpdateLog(), &GetUpdateLog()); }

}  // namespace
