// SPDX-License-Identifier: MIT
// Paths resolved beneath the working directory: a table of link shapes that
// stay inside or lead out, for the kernel's resolution and for the walk of
// our own, and the operations built on them, which never act outside and
// never change a link target's mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/errors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/fileops/fileops_fixture.h"
#include "tests/support/test_support.h"
#include "updater/fileops.h"

namespace {

using namespace fileops_test;

// Both ways of resolving, named for the traces.
struct Resolver {
  // The name is used only in the SCOPED_TRACE messages, so a failure shows which resolver it came
  // from.
  const char* name;
  // Each test passes this to use_own_beneath_walk before its checks: true selects our own walk,
  // false the kernel's resolution.
  bool own_walk;
};
// Every test loops over both entries, so each case runs once per resolver and both must give the
// same result.
const Resolver kResolvers[] = {{"kernel", false}, {"own walk", true}};

// An installation "inst" (the working directory during the test) beside a
// directory "outside" that no update may touch.
class BeneathTest : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    WriteFile(Path("inst/plain/f"), "inside");
    WriteFile(Path("inst/file"), "a file");
    WriteFile(Path("outside/f"), "outside");
    WriteFile(Path("outside/secret"), "secret", 0400);
    // The deep/x and deep/climb links are made inside this directory, and no file is written under
    // it, so it must exist first.
    MakeDirs(Path("inst/deep"));
    // Relative targets resolve from the link's own directory. For example, sneaky goes from inst
    // to plain, then up twice to outside, and deep/climb goes from inst/deep up twice to outside.
    // So both lead out although neither names outside directly.
    for (const auto& [link, target] :
         std::vector<std::pair<std::string, std::string>>{{"in", "plain"},
                                                          {"deep/x", "../plain"},
                                                          {"chain", "in"},
                                                          {"self", "."},
                                                          {"linkf", "plain/f"},
                                                          {"out", Path("outside")},
                                                          {"outf", Path("outside/f")},
                                                          {"up", "../outside"},
                                                          {"sneaky", "plain/../../outside"},
                                                          {"deep/climb", "../../outside"},
                                                          {"loop", "loop"},
                                                          {"dangling", "nowhere"}}) {
      // symlink does not check its target, so loop can point at itself and dangling at a name that
      // does not exist.
      EXPECT_EQ(symlink(target.c_str(), Path("inst/" + link).c_str()), 0) << link;
    }
    // The old directory is opened before the chdir so that TearDown can return to it with fchdir;
    // O_PATH is enough for that.
    saved_cwd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(chdir(Path("inst").c_str()), 0);
  }
  void TearDown() override {
    // The loops end with the own walk selected, so this sets it back to false after every test.
    use_own_beneath_walk(false);
    EXPECT_EQ(fchdir(saved_cwd_), 0);
    close(saved_cwd_);
    FileOpsTest::TearDown();
  }

  // The outside directory as it must stay.
  std::vector<std::string> OutsideUntouched() const { return {"f", "secret"}; }

 private:
  int saved_cwd_ = -1;
};

TEST_F(BeneathTest, LinksThatStayInsideResolveAndLinksThatLeadOutFail) {
  struct Case {
    std::string path;
    std::string content;  // read through the path; empty: it must fail
    int error = 0;
  };
  // Links that lead out fail with EXDEV, the self-loop with ELOOP, a dangling link or missing
  // entry with ENOENT, and a regular file used as a directory with ENOTDIR.
  const std::vector<Case> cases = {
      {"plain/f", "inside"},       {"in/f", "inside"},
      {"deep/x/f", "inside"},      {"chain/f", "inside"},
      {"self/plain/f", "inside"},  {"plain/../plain/f", "inside"},
      {"linkf", "inside"},         {"out/f", "", EXDEV},
      {"outf", "", EXDEV},         {"up/f", "", EXDEV},
      {"sneaky/f", "", EXDEV},     {"deep/climb/f", "", EXDEV},
      {"../outside/f", "", EXDEV}, {Path("outside/f"), "", EXDEV},
      {"loop/f", "", ELOOP},       {"absent/f", "", ENOENT},
      {"dangling/f", "", ENOENT},  {"file/f", "", ENOTDIR},
  };
  for (const Resolver& resolver : kResolvers) {
    use_own_beneath_walk(resolver.own_walk);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(resolver.name) + ": " + c.path);
      // Cleared so that an errno left by an earlier case cannot satisfy the check.
      errno = 0;
      UniqueFd fd(open_beneath(c.path.c_str(), O_RDONLY));
      if (c.content.empty()) {
        EXPECT_FALSE(fd);
        EXPECT_EQ(errno, c.error);
        continue;
      }
      ASSERT_TRUE(fd) << "errno " << errno;
      // One byte is kept zero so the buffer stays a C string; every expected content is shorter
      // than 31 bytes.
      char buffer[32] = {};
      EXPECT_EQ(read(fd.get(), buffer, sizeof(buffer) - 1), static_cast<ssize_t>(c.content.size()));
      EXPECT_EQ(buffer, c.content);
    }
  }
}

// lstat_beneath stops at the last link, so "out" reports a link. open_beneath follows that link
// even with O_PATH, so it fails with EXDEV.
TEST_F(BeneathTest, TheLastComponentIsTheEntryItself) {
  for (const Resolver& resolver : kResolvers) {
    SCOPED_TRACE(resolver.name);
    use_own_beneath_walk(resolver.own_walk);
    struct stat status;
    ASSERT_EQ(lstat_beneath("out", &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    ASSERT_EQ(lstat_beneath("in/f", &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_FALSE(UniqueFd(open_beneath("out", O_PATH)));
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(lstat_beneath("out/f", &status), -1);
    EXPECT_EQ(errno, EXDEV);
  }
}

TEST_F(BeneathTest, NoOperationActsOutside) {
  for (const Resolver& resolver : kResolvers) {
    SCOPED_TRACE(resolver.name);
    use_own_beneath_walk(resolver.own_walk);
    EXPECT_EQ(make_parents_beneath("out/new/f"), ERR_WRITE);
    EXPECT_EQ(make_parents_beneath("up/new/f"), ERR_WRITE);
    EXPECT_EQ(remove_beneath("out/f"), -1);
    // The trailing "." forces climb itself to be followed, so rmdir would act on outside.
    EXPECT_EQ(rmdir_beneath("deep/climb/."), -1);
    EXPECT_EQ(rename_beneath("plain/f", "sneaky/moved"), ERR_WRITE);
    // A move from a source that leads out is a read error; a move to a destination that leads out
    // (the line above) is a write error.
    EXPECT_EQ(rename_beneath("up/f", "plain/taken"), ERR_READ);
    EXPECT_EQ(ListTree(Path("outside")), OutsideUntouched());
    EXPECT_EQ(ReadFile(Path("inst/plain/f")), "inside");
    EXPECT_FALSE(Exists(Path("inst/plain/taken")));
  }
  // The logged path is the parent being created, out/new, not the file itself.
  EXPECT_THAT(LogLines(), ::testing::Contains("ensure_parent_dir: path leads outside the "
                                              "installation: out/new"));
}

// Files move through in, deep/x and chain, which all reach plain. So the tree is made, used and
// removed under plain and ends as it began for the next resolver.
TEST_F(BeneathTest, InsideLinksStillWorkForEveryOperation) {
  for (const Resolver& resolver : kResolvers) {
    SCOPED_TRACE(resolver.name);
    use_own_beneath_walk(resolver.own_walk);
    EXPECT_EQ(make_parents_beneath("in/new/deeper/f"), OK);
    EXPECT_EQ(rename_beneath("in/f", "deep/x/new/deeper/f"), OK);
    EXPECT_EQ(ReadFile(Path("inst/plain/new/deeper/f")), "inside");
    EXPECT_EQ(rename_beneath("chain/new/deeper/f", "plain/f"), OK);
    EXPECT_EQ(rmdir_beneath("in/new/deeper"), 0);
    // After the rmdir above, deep/x/new is an empty directory.
    EXPECT_EQ(remove_beneath("deep/x/new"), 0);
    EXPECT_FALSE(Exists(Path("inst/plain/new")));
    EXPECT_EQ(ReadFile(Path("inst/plain/f")), "inside");
  }
}

TEST_F(BeneathTest, LinksAreRemovedAndMovedAsThemselvesWithoutTouchingTheirTargets) {
  // A planted backup name that links to a root-only file: the backup of
  // "plain/g" replaces it, discarding the backup removes what is there, and
  // nothing ever adds a permission to the target.
  WriteFile(Path("inst/plain/g"), "old g", 0444);
  ASSERT_EQ(symlink(Path("outside/secret").c_str(), Path("inst/plain/g.zav-backup").c_str()), 0);
  ASSERT_EQ(symlink(Path("outside/secret").c_str(), Path("inst/plain/h.zav-backup").c_str()), 0);

  // The planted link at the backup name is replaced by the moved file; the secret it pointed to is
  // not written.
  EXPECT_EQ(backup_create("plain/g"), OK);
  EXPECT_EQ(ReadFile(Path("inst/plain/g.zav-backup")), "old g");
  EXPECT_EQ(backup_discard("plain/h"), OK);
  EXPECT_FALSE(Exists(Path("inst/plain/h.zav-backup")));
  // Only the link outf goes; outside/f stays, as the ListTree check below shows.
  EXPECT_EQ(remove_beneath("outf"), 0);
  EXPECT_EQ(ensure_remove(Path("inst/out").c_str()), 0);

  // The target keeps mode 0400, so no operation added a permission through a link.
  EXPECT_EQ(Mode(Path("outside/secret")), S_IFREG | 0400);
  EXPECT_EQ(ReadFile(Path("outside/secret")), "secret");
  EXPECT_EQ(ListTree(Path("outside")), OutsideUntouched());
}

TEST_F(BeneathTest, ADanglingLinkAtARestoredPathIsReplacedNotWrittenThrough) {
  WriteFile(Path("inst/plain/k.zav-backup"), "old k");
  ASSERT_EQ(symlink(Path("outside/new").c_str(), Path("inst/plain/k").c_str()), 0);
  EXPECT_EQ(backup_restore("plain/k"), OK);
  // A regular file now stands at k, so the restore replaced the link instead of writing through it
  // to outside/new.
  EXPECT_EQ(Mode(Path("inst/plain/k")), S_IFREG | 0644);
  EXPECT_EQ(ReadFile(Path("inst/plain/k")), "old k");
  EXPECT_FALSE(Exists(Path("outside/new")));
}

}  // namespace
