// SPDX-License-Identifier: MIT
// Whole updates run from manifests over real trees: a failure anywhere in
// Execute must leave the installation exactly as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/actions/actions_fixture.h"

namespace {

using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::WriteFile;

const std::string kOldLib = "old library";

class RollbackTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    umask(022);
    // An installation with files of several modes, links and nested dirs.
    WriteFile("app", "old app", 0755);
    WriteFile("lib/core.so", kOldLib, 0644);
    WriteFile("lib/extra.so", "extra", 0600);
    WriteFile("readonly.txt", "ro", 0444);
    WriteFile("data/tree/a.txt", "a", 0644);
    WriteFile("data/tree/sub/b.txt", "b", 0640);
    MakeDirs("data/tree/empty");
    ASSERT_EQ(symlink("../../lib/core.so", "data/tree/core-link"), 0);
    ASSERT_EQ(symlink("missing", "data/tree/dangling"), 0);
    ASSERT_EQ(symlink("data", "dir-link"), 0);
    WriteFile("precomplete",
              "remove \"app\"\nremove \"lib/core.so\"\nremove \"lib/extra.so\"\n"
              "remove \"readonly.txt\"\nremove \"precomplete\"\nrmdir \"lib/\"\n");
    OpenArchiveWith({{"app", "new app", 0755},
                     {"lib/core.so", "new library", 0644},
                     {"precomplete", "remove \"app\"\n", 0644},
                     {"new.txt", "brand new", 0644},
                     {"lib.patch", MakePatch(kOldLib, "patched library")},
                     {"locked/f", "new locked", 0644},
                     {"empty", "", 0644, true}});
    before_ = SnapshotTree(install_.path());
  }

  TreeState before_;
};

struct FailingUpdate {
  const char* name;
  const char* manifest;
  int code;
};

void PrintTo(const FailingUpdate& c, std::ostream* out) { *out << c.name; }

class FailedUpdateTest : public RollbackTest,
                         public ::testing::WithParamInterface<FailingUpdate> {};

TEST_P(FailedUpdateTest, LeavesTreeExactlyAsBefore) {
  EXPECT_EQ(RunManifest(GetParam().manifest), GetParam().code);
  EXPECT_EQ(SnapshotTree(install_.path()), before_);
  EXPECT_FALSE(committed_);
  EXPECT_EQ(testing_support::ListTree(updates_.path()), std::vector<std::string>{"update.kab"});
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, FailedUpdateTest,
    ::testing::Values(
        // The precomplete list removes app and lib/core.so, the manifest adds
        // them again: undone in list order, the old files would be lost.
        FailingUpdate{"CompleteUpdateFailingAtTheEnd",
                      "type \"complete\"\nadd \"app\"\nadd \"lib/core.so\"\nadd \"precomplete\"\n"
                      "add \"new.txt\"\nadd \"not-in-archive\"\n",
                      ERR_READ},
        FailingUpdate{"CompleteUpdateFailingInTheMiddle",
                      "type \"complete\"\nadd \"app\"\nadd \"empty\"\nadd \"lib/core.so\"\n",
                      ERR_EMPTY_CONTENT},
        FailingUpdate{"RmrfdirTreeThenFailure",
                      "rmrfdir \"data/tree/\"\nremove \"app\"\nadd \"new.txt\"\n"
                      "add \"not-in-archive\"\n",
                      ERR_READ},
        FailingUpdate{
            "PatchFailingAfterChanges",
            "add \"app\"\nremove \"readonly.txt\"\npatch \"lib.patch\" \"lib/extra.so\"\n",
            ERR_FILE_OPERATION},
        FailingUpdate{"PatchedFileThenFailure",
                      "patch \"lib.patch\" \"lib/core.so\"\nadd \"new.txt\"\nadd \"empty\"\n",
                      ERR_EMPTY_CONTENT},
        FailingUpdate{"NewFilesThenMissingItem",
                      "add \"new.txt\"\nadd \"lib/new.so\"\nadd \"empty\"\n", ERR_READ},
        FailingUpdate{"NewFileLeftEmpty", "add \"new.txt\"\nadd \"empty\"\n", ERR_EMPTY_CONTENT}),
    [](const auto& info) { return std::string(info.param.name); });

// Backups left by an earlier run (a crash, a user's copy) beside files that
// a failing update touches: a rollback puts back only what this run saved.
struct Leftover {
  const char* name;
  const char* backup;  // relative path of the leftover
  bool is_directory;   // a directory (holding one file) instead of a file
  const char* manifest;
};

void PrintTo(const Leftover& c, std::ostream* out) { *out << c.name; }

class LeftoverBackupTest : public RollbackTest, public ::testing::WithParamInterface<Leftover> {};

TEST_P(LeftoverBackupTest, IsNeverPutBack) {
  const Leftover& leftover = GetParam();
  if (leftover.is_directory) {
    WriteFile(std::string(leftover.backup) + "/inside", "stale dir");
  } else {
    WriteFile(leftover.backup, "stale backup");
  }
  before_ = SnapshotTree(install_.path());
  EXPECT_NE(RunManifest(leftover.manifest), OK);
  EXPECT_EQ(SnapshotTree(install_.path()), before_);
  EXPECT_NE(log_.Text().find(std::string("backup_restore: backup not made by this update, left "
                                         "in place: ") +
                             leftover.backup),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, LeftoverBackupTest,
                         ::testing::Values(
                             // The patch refuses lib/extra.so (wrong length) before backing it up.
                             Leftover{"FileBesidePatchRefused", "lib/extra.so.zav-backup", false,
                                      "add \"app\"\npatch \"lib.patch\" \"lib/extra.so\"\n"},
                             Leftover{"DirectoryBesidePatchRefused", "lib/extra.so.zav-backup",
                                      true, "add \"app\"\npatch \"lib.patch\" \"lib/extra.so\"\n"},
                             // new.txt does not exist: its add makes no backup, the next add fails.
                             Leftover{"FileBesideNewFile", "new.txt.zav-backup", false,
                                      "add \"new.txt\"\nadd \"not-in-archive\"\n"},
                             Leftover{"DirectoryBesideNewFile", "new.txt.zav-backup", true,
                                      "add \"new.txt\"\nadd \"not-in-archive\"\n"},
                             // The add of app fails before its backup: the directory in the way
                             // of the backup holds a file, so it cannot be replaced.
                             Leftover{"DirectoryInTheWayOfTheBackup", "app.zav-backup", true,
                                      "remove \"readonly.txt\"\nadd \"app\"\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RollbackTest, CompleteUpdateSucceeds) {
  ASSERT_EQ(RunManifest("type \"complete\"\nadd \"app\"\nadd \"lib/core.so\"\n"
                        "add \"precomplete\"\nadd \"new.txt\"\n"),
            OK);
  EXPECT_TRUE(committed_);
  EXPECT_EQ(ReadFile("app"), "new app");
  EXPECT_EQ(ReadFile("lib/core.so"), "new library");
  EXPECT_EQ(ReadFile("precomplete"), "remove \"app\"\n");
  EXPECT_FALSE(testing_support::Exists("lib/extra.so"));
  EXPECT_FALSE(testing_support::Exists("readonly.txt"));
  EXPECT_EQ(ReadFile("new.txt"), "brand new");
  for (const auto& [path, state] : SnapshotTree(install_.path())) {
    EXPECT_EQ(path.find(".zav-backup"), std::string::npos) << path;
  }
}

// A file an unrecovered run left under a temporary name is the updater's
// own: it is written over, never installed, and gone afterwards.
TEST_F(RollbackTest, ALeftoverTemporaryFileIsNeverInstalled) {
  WriteFile("app.zav-new", "left by a killed run", 0600);
  ASSERT_EQ(RunManifest("add \"app\"\nadd \"new.txt\"\n"), OK);
  EXPECT_EQ(ReadFile("app"), "new app");
  EXPECT_FALSE(testing_support::Exists("app.zav-new"));
  EXPECT_FALSE(testing_support::Exists("app.zav-backup"));
}

TEST_F(RollbackTest, RmrfdirRemovesTheWholeTree) {
  ASSERT_EQ(RunManifest("rmrfdir \"data/tree/\"\n"), OK);
  // Links, dangling ones included, go as links; their targets stay.
  EXPECT_EQ(testing_support::ListTree("data"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile("lib/core.so"), kOldLib) << "a link's target stays";
}

TEST_F(RollbackTest, PermissionFailureAsUserIsRolledBack) {
  // Everything writable for the unprivileged user except one directory.
  for (const auto& [path, state] : before_) {
    if (S_ISDIR(state.mode) || S_ISREG(state.mode))
      chmod(path.c_str(), S_ISDIR(state.mode) ? 0777 : 0666);
  }
  MakeDirs("locked");
  WriteFile("locked/f", "locked", 0666);
  chmod("locked", 0555);
  before_ = SnapshotTree(install_.path());

  int rv = testing_support::RunAsNobody([&] {
    return RunManifest(
        "add \"app\"\nremove \"lib/extra.so\"\nadd \"new.txt\"\n"
        "add-if \"app\" \"locked/f\"\n");
  });
  EXPECT_EQ(rv, ERR_WRITE);
  EXPECT_EQ(SnapshotTree(install_.path()), before_);
}

}  // namespace
