// SPDX-License-Identifier: MIT
#include "common/update_log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// `GetUpdateLog` returns one shared object for the whole process, and a second open while a file
// is open is ignored. It is closed before and after each test so that a log left open elsewhere
// cannot take this test's lines.
class UpdateLogTest : public ::testing::Test {
 protected:
  void SetUp() override { GetUpdateLog().CloseFile(); }
  void TearDown() override { GetUpdateLog().CloseFile(); }
  TempDir dir;
};

// `WriteLine` formats printf-style and adds exactly one newline per call.
TEST_F(UpdateLogTest, WritesLinesExactlyWithOneNewline) {
  GetUpdateLog().OpenFile(dir.path().c_str(), "update.log", nullptr, false);
  GetUpdateLog().WriteLine("SOURCE DIRECTORY %s", "/tmp/u");
  GetUpdateLog().WriteLine("failed: %d", 7);
  GetUpdateLog().CloseFile();
  EXPECT_EQ(ReadFile(dir / "update.log"), "SOURCE DIRECTORY /tmp/u\nfailed: 7\n");
}

// Which file an open writes to, and whether it keeps what was there.
struct OpenCase {
  const char* name;
  std::map<std::string, std::string> existing;  // file name -> contents before
  const char* file_name;
  // The name used when appending and `file_name` does not exist; it may be null.
  const char* alternate;
  bool append;
  std::map<std::string, std::optional<std::string>> expected;  // nullopt: absent
};

// Without append, the file is truncated. With append, `file_name` is used if it exists; otherwise
// `alternate` is appended to, or created when missing, and `file_name` is never created.
TEST_F(UpdateLogTest, OpenPicksFileAndMode) {
  const std::vector<OpenCase> cases = {
      {"TruncatesWithoutAppend",
       {{"update.log", "old line\n"}},
       "update.log",
       nullptr,
       false,
       {{"update.log", "new\n"}}},
      {"AppendsToFirstNameWhenItExists",
       {{"last-update.log", "earlier\n"}, {"update.log", "other\n"}},
       "last-update.log",
       "update.log",
       true,
       {{"last-update.log", "earlier\nnew\n"}, {"update.log", "other\n"}}},
      {"AppendsToAlternateWhenFirstIsMissing",
       {{"update.log", "earlier\n"}},
       "last-update.log",
       "update.log",
       true,
       {{"update.log", "earlier\nnew\n"}, {"last-update.log", std::nullopt}}},
      {"CreatesAlternateWhenNeitherExists",
       {},
       "last-update.log",
       "update.log",
       true,
       {{"update.log", "new\n"}, {"last-update.log", std::nullopt}}},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so files from an earlier case cannot change which name is
    // picked.
    TempDir case_dir;
    for (const auto& [name, contents] : c.existing) WriteFile(case_dir / name, contents);
    GetUpdateLog().OpenFile(case_dir.path().c_str(), c.file_name, c.alternate, c.append);
    GetUpdateLog().WriteLine("new");
    GetUpdateLog().CloseFile();
    for (const auto& [name, contents] : c.expected) {
      if (contents) {
        EXPECT_EQ(ReadFile(case_dir / name), *contents) << name;
      } else {
        EXPECT_FALSE(Exists(case_dir / name)) << name;
      }
    }
  }
}

// The log's directory may be another user's: a link there is replaced (a
// new log) or refused (appending), never written through.
TEST_F(UpdateLogTest, LinksAtTheLogsNameAreNeverWrittenThrough) {
  TempDir elsewhere;
  const std::string target = elsewhere / "target";
  for (bool append : {false, true}) {
    SCOPED_TRACE(append);
    WriteFile(target, "untouched\n");
    TempDir case_dir;
    // The log's name is a symlink to a file in another directory.
    ASSERT_EQ(symlink(target.c_str(), (case_dir / "update.log").c_str()), 0);
    GetUpdateLog().OpenFile(case_dir.path().c_str(), "update.log", nullptr, append);
    GetUpdateLog().WriteLine("new");
    GetUpdateLog().CloseFile();
    EXPECT_EQ(ReadFile(target), "untouched\n");
    // A new log replaces the link with a file holding the line. An append is refused, so nothing
    // is expected at the name in that case.
    if (!append) {
      EXPECT_EQ(ReadFile(case_dir / "update.log"), "new\n");
    }
  }
}

TEST_F(UpdateLogTest, SecondOpenWhileOpenChangesNothing) {
  GetUpdateLog().OpenFile(dir.path().c_str(), "a.log", nullptr, false);
  // This open is ignored because a log is already open, so `b.log` is never created.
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
  // Closing a log that is already closed must do nothing.
  GetUpdateLog().CloseFile();
  EXPECT_EQ(ReadFile(dir / "update.log"), "during\n");
}

TEST_F(UpdateLogTest, FailedOpenLeavesLogClosed) {
  // The directory does not exist, so the open fails. The log stays closed, the next line is
  // dropped, and the later open still works.
  GetUpdateLog().OpenFile((dir / "missing-dir").c_str(), "update.log", nullptr, false);
  GetUpdateLog().WriteLine("dropped");
  GetUpdateLog().OpenFile(dir.path().c_str(), "update.log", nullptr, false);
  GetUpdateLog().WriteLine("kept");
  GetUpdateLog().CloseFile();
  EXPECT_EQ(ReadFile(dir / "update.log"), "kept\n");
}

TEST_F(UpdateLogTest, OpenLogIsFlushedAtProcessExit) {
  // Pending stdio output is flushed before `fork`, so the child's exit does not write the parent's
  // buffered output a second time.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    GetUpdateLog().OpenFile(dir.path().c_str(), "update.log", nullptr, false);
    GetUpdateLog().WriteLine("written by the child");
    // A normal `exit` without `CloseFile` must still leave the line in the file, which the parent
    // reads after the child is reaped.
    exit(0);  // normal exit, no CloseFile
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(ReadFile(dir / "update.log"), "written by the child\n");
}

TEST(GetUpdateLogTest, ReturnsSameObject) { EXPECT_EQ(&GetUpdateLog(), &GetUpdateLog()); }

}  // namespace
