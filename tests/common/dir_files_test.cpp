// SPDX-License-Identifier: MIT
#include "common/dir_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Every planted link, hard link and fifo points at this file outside `dir_`, and each test checks
// it still holds exactly this text, so any write that went through a link would show up here.
constexpr char kTargetText[] = "must stay as it is\n";

// `dir_` is the directory the functions work in, reached only through `dir_fd_`. `elsewhere_`
// holds the target in a separate temporary directory, so every link made by `Plant` crosses out of
// `dir_`.
class DirFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(target_, kTargetText, 0600);
    // The functions under test take this descriptor plus a bare name, so names are looked up
    // relative to `dir_`.
    dir_fd_ = OpenDirectory(dir_.path().c_str());
    ASSERT_TRUE(dir_fd_);
  }
  // What another user may have put at `name`, all aimed at the target.
  void Plant(const std::string& kind, const std::string& name) {
    std::string path = dir_ / name;
    // The kinds "none" and "file" match no branch, so `rv` stays 0 and the assert passes with
    // nothing planted; callers use those kinds for the plain cases.
    int rv = 0;
    if (kind == "symlink") rv = symlink(target_.c_str(), path.c_str());
    // The dangling link aims at `dir_/nowhere`. Tests then assert that `nowhere` never appears,
    // which catches a create that followed the link.
    if (kind == "dangling symlink") rv = symlink((dir_ / "nowhere").c_str(), path.c_str());
    // A hard link shares the target's inode, so writing to this name would change `kTargetText`,
    // even though the name itself is no link.
    if (kind == "hard link") rv = link(target_.c_str(), path.c_str());
    if (kind == "fifo") rv = mkfifo(path.c_str(), 0666);
    ASSERT_EQ(rv, 0) << kind;
  }
  // This returns true only when one `write` call takes the whole text; a short write counts as a
  // failure.
  static bool Write(const UniqueFd& fd, const std::string& text) {
    return write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  TempDir dir_;
  TempDir elsewhere_;
  // This is initialised from `elsewhere_`, which works only because members are initialised in
  // declaration order; `elsewhere_` must stay declared above this line.
  std::string target_ = elsewhere_ / "target";
  UniqueFd dir_fd_;
};

TEST_F(DirFilesTest, CreateFreshReplacesWhateverIsThereWithANewFile) {
  // `umask` can only be read by setting it, so the mask is set to 0 and then put back at once.
  // Example: with mask 022, the expected mode is 0640 & ~022 = 0640.
  const mode_t mask = umask(0);
  umask(mask);
  for (std::string kind : {"none", "file", "symlink", "dangling symlink", "hard link", "fifo"}) {
    SCOPED_TRACE(kind);
    const std::string name = "f-" + kind;
    // The old content is longer than "new", so reading back just "new" shows the file was replaced
    // or truncated, not overwritten in place.
    if (kind == "file") WriteFile(dir_ / name, "an old, longer content");
    Plant(kind, name);
    UniqueFd fd = CreateFreshFile(dir_fd_.get(), name.c_str(), 0640);
    ASSERT_TRUE(fd) << errno;
    EXPECT_TRUE(Write(fd, "new"));
    EXPECT_EQ(ReadFile(dir_ / name), "new");
    // `S_IFREG` confirms that a regular file now sits where a link or fifo was.
    EXPECT_EQ(Mode(dir_ / name), S_IFREG | (0640 & ~mask));
    EXPECT_EQ(ReadFile(target_), kTargetText);
    EXPECT_FALSE(Exists(dir_ / "nowhere"));
    // The name is removed so the directory holds only what the later kinds plant.
    unlink((dir_ / name).c_str());
  }
}

TEST_F(DirFilesTest, CreateFreshFailsWhereTheNameCannotBeCleared) {
  // The name is a directory that is not empty, so it cannot be cleared; the expected errno is
  // `EISDIR`.
  testing_support::MakeDirs(dir_ / "busy/inside");
  // `errno` is reset so the check sees only what this call set.
  errno = 0;
  EXPECT_FALSE(CreateFreshFile(dir_fd_.get(), "busy", 0644));
  EXPECT_EQ(errno, EISDIR);
}

TEST_F(DirFilesTest, AppendTakesOnlyALoneRegularFile) {
  struct Case {
    const char* kind;
    int error;  // 0: opened
  };
  // Each kind gets its own expected errno: `ELOOP` for both symlinks, `EMLINK` for a name with a
  // second hard link, and `ENXIO` for the fifo. "none" and "file" must open.
  for (Case c : {Case{"none", 0}, Case{"file", 0}, Case{"symlink", ELOOP},
                 Case{"dangling symlink", ELOOP}, Case{"hard link", EMLINK}, Case{"fifo", ENXIO}}) {
    SCOPED_TRACE(c.kind);
    const std::string name = std::string("a-") + c.kind;
    if (std::string(c.kind) == "file") WriteFile(dir_ / name, "earlier\n");
    Plant(c.kind, name);
    errno = 0;
    UniqueFd fd = OpenForAppend(dir_fd_.get(), name.c_str(), 0644);
    if (c.error == 0) {
      ASSERT_TRUE(fd) << errno;
      EXPECT_TRUE(Write(fd, "added\n"));
      // Only the "file" case had earlier content to append after; "none" must create the file with
      // just the new line.
      EXPECT_EQ(ReadFile(dir_ / name),
                std::string(c.kind) == "file" ? "earlier\nadded\n" : "added\n");
    } else {
      EXPECT_FALSE(fd);
      EXPECT_EQ(errno, c.error);
    }
    // This is checked for every kind, including those that were refused.
    EXPECT_EQ(ReadFile(target_), kTargetText);
    EXPECT_FALSE(Exists(dir_ / "nowhere"));
  }
}

TEST_F(DirFilesTest, ReadingTakesOnlyTheExpectedRegularFile) {
  WriteFile(dir_ / "mine", "mine");
  // The identity of `mine` is recorded here and passed as the expected file; a name that opens
  // some other file must be refused.
  struct stat mine;
  ASSERT_EQ(stat((dir_ / "mine").c_str(), &mine), 0);
  Plant("symlink", "link");
  Plant("hard link", "hard");
  Plant("fifo", "fifo");

  EXPECT_TRUE(OpenForReading(dir_fd_.get(), "mine", &mine));
  // With no expected file given, the hard link opens. With `&mine` below, the same name gives
  // `ESTALE`, because it leads to the target and not to `mine`.
  EXPECT_TRUE(OpenForReading(dir_fd_.get(), "hard", nullptr));
  struct Case {
    const char* name;
    int error;
  };
  // A missing name gives `ENOENT`. The symlink gives `ELOOP` and the fifo gives `EINVAL`, even
  // though `mine` is passed as the expected file.
  for (Case c :
       {Case{"link", ELOOP}, Case{"hard", ESTALE}, Case{"fifo", EINVAL}, Case{"missing", ENOENT}}) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_FALSE(OpenForReading(dir_fd_.get(), c.name, &mine));
    EXPECT_EQ(errno, c.error);
  }
}

}  // namespace
