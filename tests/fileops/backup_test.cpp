// SPDX-License-Identifier: MIT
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
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Backups resolve their paths beneath the working directory (the
// installation), so these tests work inside the tree with relative paths.
class BackupTest : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    saved_cwd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(chdir(root.path().c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(fchdir(saved_cwd_), 0);
    close(saved_cwd_);
    FileOpsTest::TearDown();
  }
  std::string Path(const std::string& relative) const { return relative; }

 private:
  int saved_cwd_ = -1;
};

TEST_F(BackupTest, CreateMovesTheFileAsideAndReplacesAnOldBackup) {
  WriteFile(Path("d/f"), "old contents", 0640);
  WriteFile(Path("d/f.zav-backup"), "left over from an earlier run");
  EXPECT_EQ(backup_create(Path("d/f").c_str()), OK);
  EXPECT_FALSE(Exists(Path("d/f")));
  EXPECT_EQ(ReadFile(Path("d/f.zav-backup")), "old contents");
  EXPECT_EQ(Mode(Path("d/f.zav-backup")), S_IFREG | 0640);
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(BackupTest, CreateFailures) {
  WriteFile(Path("locked/f"), "keep");
  chmod(Path("locked").c_str(), 0555);

  EXPECT_EQ(backup_create(Path("missing").c_str()), ERR_READ);
  EXPECT_EQ(RunAsNobody([&] { return backup_create(Path("locked/f").c_str()); }), ERR_WRITE);
  EXPECT_EQ(ReadFile(Path("locked/f")), "keep");
  EXPECT_THAT(
      LogLines(),
      ElementsAre("rename_file: failed to read file status info: " + Path("missing") +
                      ", err: " + std::to_string(ENOENT),
                  "rename_file: failed to rename file - src: " + Path("locked/f") +
                      ", dst:" + Path("locked/f.zav-backup") + ", err: " + std::to_string(EACCES)));
}

TEST_F(BackupTest, RestorePutsTheOldFileBackOverANewOne) {
  WriteFile(Path("d/f"), "old", 0600);
  ASSERT_EQ(backup_create(Path("d/f").c_str()), OK);
  WriteFile(Path("d/f"), "new from the failed update");

  EXPECT_EQ(backup_restore(Buffer(Path("d/f")).data()), OK);
  EXPECT_EQ(ReadFile(Path("d/f")), "old");
  EXPECT_EQ(Mode(Path("d/f")), S_IFREG | 0600);
  EXPECT_FALSE(Exists(Path("d/f.zav-backup")));
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(BackupTest, RestoreWithoutABackupOnlyLogs) {
  WriteFile(Path("f"), "untouched");
  EXPECT_EQ(backup_restore(Buffer(Path("f")).data()), OK);
  EXPECT_EQ(ReadFile(Path("f")), "untouched");
  EXPECT_THAT(LogLines(),
              ElementsAre("backup_restore: backup file doesn't exist: " + Path("f.zav-backup")));
}

TEST_F(BackupTest, RestoreFailureLeavesTheBackup) {
  WriteFile(Path("f.zav-backup"), "old");
  WriteFile(Path("f/entry"), "a directory now stands where the file was");
  EXPECT_EQ(backup_restore(Buffer(Path("f")).data()), ERR_WRITE);
  EXPECT_EQ(ReadFile(Path("f.zav-backup")), "old");
  EXPECT_EQ(LogLines().back(),
            "rename_file: destination file exists and could not be removed: " + Path("f"));
}

// Every kind of entry goes to its backup as it is and comes back the same:
// a dangling link (never followed), a link to a directory, a whole tree.
TEST_F(BackupTest, LinksAndDirectoriesMoveWholeAndComeBack) {
  ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);
  WriteFile(Path("tree/sub/f"), "inside", 0600);
  ASSERT_EQ(symlink("tree", Path("tree-link").c_str()), 0);
  const auto before = testing_support::SnapshotTree(".");
  for (const char* name : {"dangling", "tree-link", "tree"}) {
    ASSERT_EQ(backup_create(Path(name).c_str()), OK) << name;
    EXPECT_FALSE(Exists(Path(name))) << name;
  }
  // What the failed update left at each path is replaced by the backup.
  WriteFile(Path("dangling"), "new file");
  ASSERT_EQ(mkdir(Path("tree-link").c_str(), 0755), 0);
  ASSERT_EQ(symlink("elsewhere", Path("tree").c_str()), 0);
  for (const char* name : {"dangling", "tree-link", "tree"}) {
    EXPECT_EQ(backup_restore(Buffer(Path(name)).data()), OK) << name;
  }
  EXPECT_EQ(testing_support::SnapshotTree("."), before);

  for (const char* name : {"dangling", "tree-link", "tree"}) {
    ASSERT_EQ(backup_create(Path(name).c_str()), OK) << name;
    EXPECT_EQ(backup_discard(Path(name).c_str()), OK) << name;
  }
  EXPECT_EQ(testing_support::SnapshotTree("."), (testing_support::TreeSnapshot{}));
  // The whole directory went each time it moved: create, restore, create.
  EXPECT_THAT(LogLines(), ElementsAre("rename_file: proceeding to rename the directory",
                                      "rename_file: proceeding to rename the directory",
                                      "rename_file: proceeding to rename the directory"));
}

TEST_F(BackupTest, DiscardRemovesABackupIfThereIsOne) {
  WriteFile(Path("f"), "new");
  WriteFile(Path("f.zav-backup"), "old", 0444);
  EXPECT_EQ(backup_discard(Path("f").c_str()), OK);
  EXPECT_FALSE(Exists(Path("f.zav-backup")));
  EXPECT_EQ(ReadFile(Path("f")), "new");

  EXPECT_EQ(backup_discard(Path("f").c_str()), OK);
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(BackupTest, DiscardFailureIsAWriteError) {
  WriteFile(Path("locked/f.zav-backup"), "old");
  chmod(Path("locked").c_str(), 0555);
  EXPECT_EQ(RunAsNobody([&] { return backup_discard(Path("locked/f").c_str()); }), ERR_WRITE);
  EXPECT_TRUE(Exists(Path("locked/f.zav-backup")));
  EXPECT_THAT(LogLines(),
              ElementsAre("ensure_remove: failed to remove file: " + Path("locked/f.zav-backup") +
                          ", rv: -1, err: " + std::to_string(EACCES)));
}

// The backup's name is the whole path and the suffix at every length a
// manifest path may have: the journal and the previous version's store
// build exactly that name, and recovery looks for the backup there.
TEST_F(BackupTest, EveryOperationUsesTheWholeBackupName) {
  for (size_t length : {kPathBufferSize - 11, kPathBufferSize - 10, kPathBufferSize - 6,
                        kPathBufferSize - 2, kPathBufferSize - 1}) {
    SCOPED_TRACE(length);
    testing_support::LogCapture case_log;
    std::string file = MakeDirOfLength(Path("long" + std::to_string(length)), length);
    ASSERT_EQ(file.size(), length);
    const std::string backup = file + ".zav-backup";
    testing_support::RemoveTree(file);
    WriteFile(file, "old");

    EXPECT_EQ(backup_create(file.c_str()), OK);
    EXPECT_EQ(ReadFile(backup), "old");
    WriteFile(file, "new");
    EXPECT_EQ(backup_restore(Buffer(file).data()), OK);
    EXPECT_EQ(ReadFile(file), "old");
    EXPECT_FALSE(Exists(backup));

    ASSERT_EQ(backup_create(file.c_str()), OK);
    EXPECT_EQ(backup_discard(file.c_str()), OK);
    EXPECT_FALSE(Exists(backup));
    EXPECT_THAT(case_log.Lines(), IsEmpty());
  }
}

ino_t InodeOf(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The new entry takes the path in one rename, and the old entry, whatever it
// is, ends at the backup name as the very same inode (recovery tells its
// backups by that); a backup left by an earlier run goes first.
TEST_F(BackupTest, ReplaceKeepingBackupPutsTheNewEntryInPlaceAndKeepsTheOld) {
  struct Case {
    const char* name;
    void (*make_old)(const std::string& path);  // null: nothing there
    bool stale_backup;
  };
  const Case cases[] = {
      {"nothing there", nullptr, false},
      {"a file", [](const std::string& p) { WriteFile(p, "old", 0640); }, true},
      {"a link", [](const std::string& p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); }, false},
      {"a directory", [](const std::string& p) { WriteFile(p + "/inner", "old inside"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture case_log;
    testing_support::RemoveTree("d");
    WriteFile("d/f.zav-new", "new", 0604);
    if (c.make_old) c.make_old("d/f");
    if (c.stale_backup) WriteFile("d/f.zav-backup", "left over");
    ino_t old_inode = InodeOf("d/f");
    ino_t new_inode = InodeOf("d/f.zav-new");

    bool backed_up = !c.make_old;
    EXPECT_EQ(replace_keeping_backup("d/f.zav-new", "d/f", &backed_up), OK);
    EXPECT_EQ(backed_up, c.make_old != nullptr);
    EXPECT_EQ(ReadFile("d/f"), "new");
    EXPECT_EQ(InodeOf("d/f"), new_inode);
    EXPECT_EQ(Mode("d/f"), S_IFREG | 0604);
    EXPECT_FALSE(Exists("d/f.zav-new"));
    EXPECT_EQ(InodeOf("d/f.zav-backup"), old_inode);
    EXPECT_THAT(case_log.Lines(), IsEmpty());
  }
}

TEST_F(BackupTest, ReplaceKeepingBackupFailureLeavesTheOldFileAloneAndNoBackup) {
  WriteFile("f", "old");
  ino_t old_inode = InodeOf("f");
  bool backed_up = true;
  EXPECT_EQ(replace_keeping_backup("f.zav-new", "f", &backed_up), ERR_WRITE);
  EXPECT_FALSE(backed_up);
  EXPECT_EQ(ReadFile("f"), "old");
  EXPECT_EQ(InodeOf("f"), old_inode);
  EXPECT_FALSE(Exists("f.zav-backup"));
  EXPECT_THAT(LogLines(), ElementsAre("rename_file: failed to rename file - src: f.zav-new, "
                                      "dst:f, err: " +
                                      std::to_string(ENOENT)));
}

// A rollback cut between the link and the rename finds two names of the old
// file: restoring drops the second name instead of keeping both.
TEST_F(BackupTest, RestoreOfABackupThatIsTheFileItselfDropsTheBackupName) {
  WriteFile("f", "old");
  ASSERT_EQ(link("f", "f.zav-backup"), 0);
  EXPECT_EQ(backup_restore(Buffer("f").data()), OK);
  EXPECT_EQ(ReadFile("f"), "old");
  EXPECT_FALSE(Exists("f.zav-backup"));
  EXPECT_THAT(LogLines(), IsEmpty());
}

}  // namespace
