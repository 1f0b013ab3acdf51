// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/actions/actions_fixture.h"
#include "updater/actions.h"

namespace {

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::WriteFile;
using Lines = std::vector<std::string>;

// An action parsed from its quoted path; the text lives as long as it does.
template <typename T>
struct Parsed {
  // text is declared before action, so it is built before Parse reads it and destroyed after the
  // action that points into it.
  explicit Parsed(const std::string& quoted_path) : text(quoted_path) {
    EXPECT_EQ(action.Parse(text.get()), OK);
  }
  ActionText text;
  T action;
};

class RemoveFileTest : public ActionsTest {};

TEST_F(RemoveFileTest, FileGoesToBackupThenAway) {
  // The 0400 mode shows that the file's own write permission is not needed. Removal goes by its
  // directory.
  WriteFile("d/f", "old", 0400);
  Parsed<RemoveFileAction> remove("\"d/f\"");
  EXPECT_EQ(remove.action.Prepare(), OK);
  EXPECT_EQ(ReadFile("d/f"), "old");
  // Execute moves the file to its backup name rather than deleting it, so a rollback can bring it
  // back.
  EXPECT_EQ(remove.action.Execute(), OK);
  EXPECT_FALSE(Exists("d/f"));
  EXPECT_EQ(ReadFile("d/f.zav-backup"), "old");
  // Finish(OK) deletes the backup and leaves the now-empty parent d in place.
  EXPECT_EQ(remove.action.Finish(OK), OK);
  EXPECT_EQ(testing_support::ListTree(install_.path()), Lines{"d/"});
  EXPECT_EQ(remove.action.progress_cost, 1);
  EXPECT_EQ(log_.Lines(),
            (Lines{"PREPARE REMOVEFILE d/f", "EXECUTE REMOVEFILE d/f", "FINISH REMOVEFILE d/f"}));
}

TEST_F(RemoveFileTest, RollbackBringsFileBack) {
  WriteFile("f", "old", 0400);
  TreeState before = SnapshotTree(install_.path());
  Parsed<RemoveFileAction> remove("\"f\"");
  ASSERT_EQ(remove.action.Prepare(), OK);
  ASSERT_EQ(remove.action.Execute(), OK);
  // Any code other than OK makes Finish rename the backup back, with the original mode and
  // content.
  remove.action.Finish(ERR_WRITE);
  EXPECT_EQ(SnapshotTree(install_.path()), before);
}

TEST_F(RemoveFileTest, MissingFileIsSkippedSilently) {
  Parsed<RemoveFileAction> remove("\"absent\"");
  EXPECT_EQ(remove.action.Prepare(), OK);
  // A path missing at Prepare marks the action skipped with no progress cost. Every later step,
  // even Finish with an error, returns OK without logging.
  EXPECT_EQ(remove.action.skip, 1);
  EXPECT_EQ(remove.action.progress_cost, 0);
  EXPECT_EQ(remove.action.Execute(), OK);
  EXPECT_EQ(remove.action.Finish(OK), OK);
  EXPECT_EQ(remove.action.Finish(ERR_READ), OK);
  EXPECT_EQ(log_.Lines(), Lines{});
}

// A link goes as a link, whatever it points to (nothing, or a directory),
// and a rollback brings back the very link.
TEST_F(RemoveFileTest, DanglingLinkAndLinkToDirectoryGoAndComeBack) {
  ASSERT_EQ(symlink("nowhere", "dangling"), 0);
  MakeDirs("dir");
  ASSERT_EQ(symlink("dir", "dir-link"), 0);
  const TreeState before = SnapshotTree(install_.path());
  // The first pass rolls back and must restore both links exactly. The second pass removes the
  // restored links for good.
  for (int rollback : {ERR_WRITE, OK}) {
    Parsed<RemoveFileAction> dangling("\"dangling\"");
    Parsed<RemoveFileAction> dir_link("\"dir-link\"");
    for (RemoveFileAction* remove : {&dangling.action, &dir_link.action}) {
      ASSERT_EQ(remove->Prepare(), OK);
      EXPECT_EQ(remove->skip, 0);
      ASSERT_EQ(remove->Execute(), OK);
    }
    EXPECT_FALSE(Exists("dir-link"));
    dir_link.action.Finish(rollback);
    dangling.action.Finish(rollback);
    if (rollback != OK) {
      EXPECT_EQ(SnapshotTree(install_.path()), before);
    }
  }
  // Only the directory the link pointed to remains.
  EXPECT_EQ(SnapshotTree(install_.path()), (TreeState{{"dir", {S_IFDIR | 0755, ""}}}));
}

TEST_F(RemoveFileTest, LinkToFileIsMovedNotItsTarget) {
  WriteFile("target", "t");
  ASSERT_EQ(symlink("target", "link"), 0);
  Parsed<RemoveFileAction> remove("\"link\"");
  ASSERT_EQ(remove.action.Prepare(), OK);
  ASSERT_EQ(remove.action.Execute(), OK);
  EXPECT_FALSE(Exists("link"));
  // The backup is the link itself, not a copy of its target.
  EXPECT_EQ(Mode("link.zav-backup") & S_IFMT, static_cast<mode_t>(S_IFLNK));
  remove.action.Finish(OK);
  EXPECT_EQ(SnapshotTree(install_.path()), (TreeState{{"target", {S_IFREG | 0644, "t"}}}));
}

TEST_F(RemoveFileTest, GoneByExecuteIsSkipped) {
  WriteFile("f", "x");
  Parsed<RemoveFileAction> first("\"f\"");
  Parsed<RemoveFileAction> second("\"f\"");
  ASSERT_EQ(first.action.Prepare(), OK);
  ASSERT_EQ(second.action.Prepare(), OK);
  ASSERT_EQ(first.action.Execute(), OK);
  // The second action found f at Prepare but not at Execute. It logs the skip, returns OK and logs
  // nothing at Finish.
  EXPECT_EQ(second.action.Execute(), OK);
  EXPECT_EQ(second.action.skip, 1);
  EXPECT_EQ(second.action.progress_cost, 1) << "found at Prepare, so it still counts";
  first.action.Finish(OK);
  second.action.Finish(OK);
  EXPECT_EQ(SnapshotTree(install_.path()), TreeState{});
  EXPECT_EQ(log_.Lines(), (Lines{"PREPARE REMOVEFILE f", "PREPARE REMOVEFILE f",
                                 "EXECUTE REMOVEFILE f", "EXECUTE REMOVEFILE f",
                                 "file cannot be removed because it does not exist; skipping",
                                 "FINISH REMOVEFILE f"}));
}

struct NotAFile {
  const char* name;
  // Creates "p" in the working directory as something other than a regular file.
  void (*make)();
};

void PrintTo(const NotAFile& c, std::ostream* out) { *out << c.name; }

class RemoveNonFileTest : public RemoveFileTest, public ::testing::WithParamInterface<NotAFile> {};

TEST_P(RemoveNonFileTest, FailsAtPrepare) {
  GetParam().make();
  Parsed<RemoveFileAction> remove("\"p\"");
  // Prepare refuses a directory or FIFO at the path and leaves it there.
  EXPECT_EQ(remove.action.Prepare(), ERR_FILE_OPERATION);
  EXPECT_TRUE(Exists("p"));
  EXPECT_EQ(log_.Lines(), (Lines{"PREPARE REMOVEFILE p", "path present, but not a file: p"}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RemoveNonFileTest,
                         ::testing::Values(NotAFile{"Directory", [] { MakeDirs("p"); }},
                                           NotAFile{"Fifo",
                                                    [] { ASSERT_EQ(mkfifo("p", 0644), 0); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemoveFileTest, ReadOnlyDirectoryFailsAtPrepareAsUser) {
  WriteFile("ro/f", "x", 0666);
  WriteFile("top", "y", 0666);
  chmod("ro", 0555);
  Parsed<RemoveFileAction> nested("\"ro/f\"");
  Parsed<RemoveFileAction> at_top("\"top\"");
  int nested_rv = testing_support::RunAsNobody([&] { return nested.action.Prepare(); });
  // Making the working directory read-only covers a path with no parent component, where the
  // access check applies to the installation root.
  chmod(".", 0555);
  // errno 13 is EACCES. Both checks fail at Prepare, before any file is moved.
  int top_rv = testing_support::RunAsNobody([&] { return at_top.action.Prepare(); });
  // Permissions are restored so the fixture can remove the tree.
  chmod(".", 0777);
  chmod("ro", 0755);
  EXPECT_EQ(nested_rv, ERR_WRITE);
  EXPECT_EQ(top_rv, ERR_WRITE);
  EXPECT_EQ(log_.Lines(), (Lines{"PREPARE REMOVEFILE ro/f", "access failed: 13",
                                 "PREPARE REMOVEFILE top", "access failed: 13"}));
}

class RemoveDirTest : public ActionsTest {};

TEST_F(RemoveDirTest, EmptyDirectoryGoesAtFinishOnly) {
  MakeDirs("a/b");
  Parsed<RemoveDirAction> rmdir_action("\"a/b/\"");
  // The stored path drops the trailing slash, while the log lines keep the manifest's form "a/b/".
  EXPECT_STREQ(rmdir_action.action.path, "a/b");
  EXPECT_EQ(rmdir_action.action.Prepare(), OK);
  // Execute does not touch the directory. Only Finish(OK) removes it, and only the last component
  // goes.
  EXPECT_EQ(rmdir_action.action.Execute(), OK);
  EXPECT_TRUE(Exists("a/b"));
  EXPECT_EQ(rmdir_action.action.Finish(OK), OK);
  EXPECT_FALSE(Exists("a/b"));
  EXPECT_TRUE(Exists("a"));
  EXPECT_EQ(log_.Lines(),
            (Lines{"PREPARE REMOVEDIR a/b/", "EXECUTE REMOVEDIR a/b/", "FINISH REMOVEDIR a/b/"}));
}

TEST_F(RemoveDirTest, RollbackLeavesDirectoryAndLogsNothing) {
  MakeDirs("d");
  Parsed<RemoveDirAction> rmdir_action("\"d/\"");
  ASSERT_EQ(rmdir_action.action.Prepare(), OK);
  ASSERT_EQ(rmdir_action.action.Execute(), OK);
  // On failure Finish neither removes the directory nor logs a FINISH line.
  rmdir_action.action.Finish(ERR_READ);
  EXPECT_TRUE(Exists("d"));
  EXPECT_EQ(log_.Lines(), (Lines{"PREPARE REMOVEDIR d/", "EXECUTE REMOVEDIR d/"}));
}

TEST_F(RemoveDirTest, NonEmptyDirectoryStaysWithoutFailure) {
  WriteFile("d/f", "x");
  Parsed<RemoveDirAction> rmdir_action("\"d/\"");
  ASSERT_EQ(rmdir_action.action.Prepare(), OK);
  ASSERT_EQ(rmdir_action.action.Execute(), OK);
  // A non-empty directory makes rmdir fail with ENOTEMPTY. This is logged as non-fatal and Finish
  // still returns OK.
  EXPECT_EQ(rmdir_action.action.Finish(OK), OK);
  EXPECT_EQ(ReadFile("d/f"), "x");
  EXPECT_EQ(log_.Lines().back(),
            "non-fatal error removing directory: d/, rv: 0, err: " + std::to_string(ENOTEMPTY));
}

TEST_F(RemoveDirTest, MissingDirectoryIsSkippedSilently) {
  Parsed<RemoveDirAction> rmdir_action("\"gone/\"");
  EXPECT_EQ(rmdir_action.action.Prepare(), OK);
  // A missing directory is skipped with no progress cost and no log lines, as RemoveFileAction
  // does.
  EXPECT_EQ(rmdir_action.action.skip, 1);
  EXPECT_EQ(rmdir_action.action.progress_cost, 0);
  EXPECT_EQ(rmdir_action.action.Execute(), OK);
  EXPECT_EQ(rmdir_action.action.Finish(OK), OK);
  EXPECT_EQ(log_.Lines(), Lines{});
}

TEST_F(RemoveDirTest, GoneByExecuteOrByFinish) {
  MakeDirs("d1");
  MakeDirs("d2");
  Parsed<RemoveDirAction> by_execute("\"d1/\"");
  Parsed<RemoveDirAction> by_finish("\"d2/\"");
  ASSERT_EQ(by_execute.action.Prepare(), OK);
  ASSERT_EQ(by_finish.action.Prepare(), OK);
  // d1 vanishes between Prepare and Execute, so Execute logs the skip and Finish logs nothing for
  // it. d2 vanishes after Execute, and its skip is logged at Finish.
  ASSERT_EQ(rmdir("d1"), 0);
  EXPECT_EQ(by_execute.action.Execute(), OK);
  EXPECT_EQ(by_finish.action.Execute(), OK);
  ASSERT_EQ(rmdir("d2"), 0);
  by_execute.action.Finish(OK);
  by_finish.action.Finish(OK);
  EXPECT_EQ(log_.Lines(),
            (Lines{"PREPARE REMOVEDIR d1/", "PREPARE REMOVEDIR d2/", "EXECUTE REMOVEDIR d1/",
                   "directory no longer exists; skipping", "EXECUTE REMOVEDIR d2/",
                   "FINISH REMOVEDIR d2/", "directory no longer exists; skipping"}));
}

TEST_F(RemoveDirTest, FileIsNotADirectory) {
  WriteFile("f", "x");
  Parsed<RemoveDirAction> rmdir_action("\"f/\"");
  // A regular file named with a trailing slash fails at Prepare with ERR_FILE_OPERATION. The
  // message names it without the slash.
  EXPECT_EQ(rmdir_action.action.Prepare(), ERR_FILE_OPERATION);
  EXPECT_EQ(log_.Lines(), (Lines{"PREPARE REMOVEDIR f/", "path present, but not a directory: f"}));
}

TEST_F(RemoveDirTest, LinkToDirectoryPassesAndIsNotRemoved) {
  MakeDirs("dir");
  ASSERT_EQ(symlink("dir", "link"), 0);
  Parsed<RemoveDirAction> rmdir_action("\"link/\"");
  // Prepare accepts the link because it leads to a directory. At Finish, rmdir on the link fails
  // with ENOTDIR, which is logged as non-fatal, and the link stays.
  ASSERT_EQ(rmdir_action.action.Prepare(), OK);
  ASSERT_EQ(rmdir_action.action.Execute(), OK);
  rmdir_action.action.Finish(OK);
  EXPECT_EQ(Mode("link") & S_IFMT, static_cast<mode_t>(S_IFLNK));
  EXPECT_EQ(log_.Lines().back(),
            "non-fatal error removing directory: link/, rv: 0, err: " + std::to_string(ENOTDIR));
}

TEST_F(RemoveDirTest, ReadOnlyDirectoryFailsAtPrepareAsUser) {
  MakeDirs("ro", 0555);
  chmod("ro", 0555);
  Parsed<RemoveDirAction> rmdir_action("\"ro/\"");
  // As an unprivileged user, Prepare fails on the directory's own 0555 mode with EACCES, before
  // anything changes.
  int rv = testing_support::RunAsNobody([&] { return rmdir_action.action.Prepare(); });
  EXPECT_EQ(rv, ERR_WRITE);
  EXPECT_EQ(log_.Lines(), (Lines{"PREPARE REMOVEDIR ro/", "access failed: -1, 13"}));
}

}  // namespace
