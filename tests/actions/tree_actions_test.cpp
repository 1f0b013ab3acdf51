// SPDX-License-Identifier: MIT
// Symbolic links, empty directories and paths that change type: each case
// runs once to success (the new tree, exactly) and once failing after its
// last step (the old tree, exactly).
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/actions/actions_fixture.h"
#include "updater/actions.h"

namespace {

using testing_support::Exists;
using testing_support::ListTree;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::WriteFile;
using Listing = std::vector<std::string>;

// ASSERT_EQ inside this helper returns only from the helper, so a failed symlink marks the test as
// failed but the caller's next steps still run; the path is printed to name the link that failed.
void Link(const char* target, const char* path) { ASSERT_EQ(symlink(target, path), 0) << path; }

// One parameter of both tests below. make_old builds the old tree with relative paths. new_tree is
// the full ListTree after success, where a trailing slash marks a directory and "path -> target" a
// link. contents, empty by default, lists files whose text is checked.
struct TreeCase {
  const char* name;
  void (*make_old)();                                // the installation before the update
  const char* manifest;                              // what the update does
  Listing new_tree;                                  // ListTree of the installation after it
  std::map<std::string, std::string> contents = {};  // files of the new tree to read
};

void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

class TreeActionTest : public ActionsTest, public ::testing::WithParamInterface<TreeCase> {
 protected:
  // The umask fixes the modes of files that make_old creates, so snapshots compare the same on
  // every machine. The archive holds items for every case, including "f/inner" and "l/inner",
  // which are used only where an old file or link becomes a directory.
  void SetUp() override {
    ActionsTest::SetUp();
    umask(022);
    OpenArchiveWith({{"f", "new f"},
                     {"l", "file where a link was"},
                     {"d", "file where a directory was"},
                     {"f/inner", "inside what was a file"},
                     {"l/inner", "inside what was a link"}});
    // The old tree is built after the archive is opened, so the snapshot in
    // FailureAfterItRestoresExactly holds exactly what make_old left.
    GetParam().make_old();
  }
};

TEST_P(TreeActionTest, SucceedsExactly) {
  // The log is printed only when the run fails, to show which step went wrong.
  ASSERT_EQ(RunManifest(GetParam().manifest), OK) << log_.Text();
  EXPECT_TRUE(committed_);
  EXPECT_EQ(ListTree(install_.path()), GetParam().new_tree);
  // ListTree shows only names and link targets, so contents checks which item each file got, for
  // example that "l" now holds the archive's text.
  for (const auto& [path, content] : GetParam().contents) EXPECT_EQ(ReadFile(path), content);
}

TEST_P(TreeActionTest, FailureAfterItRestoresExactly) {
  const TreeState before = SnapshotTree(install_.path());
  // The extra line names an item the archive lacks, so the run fails with ERR_READ only after
  // every line of the case has run, and the rollback must undo all of them.
  EXPECT_EQ(RunManifest(std::string(GetParam().manifest) + "add \"not-in-archive\"\n"), ERR_READ);
  EXPECT_FALSE(committed_);
  EXPECT_EQ(SnapshotTree(install_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TreeActionTest,
    ::testing::Values(
        TreeCase{"NewLinkInNewDirectories",
                 [] { WriteFile("lib/x.so.1.2", "lib"); },
                 "add-link \"a/b/x.so\" \"../../lib/x.so.1.2\"\n",
                 {"a/", "a/b/", "a/b/x.so -> ../../lib/x.so.1.2", "lib/", "lib/x.so.1.2"}},
        TreeCase{"LinkGetsANewTarget",
                 [] { Link("one", "l"); },
                 "add-link \"l\" \"two\"\n",
                 {"l -> two"}},
        TreeCase{"DanglingLinkIsReplacedNotWrittenThrough",
                 [] { Link("nowhere", "l"); },
                 "add \"l\"\n",
                 {"l"},
                 {{"l", "file where a link was"}}},
        TreeCase{"FileBecomesLink",
                 [] { WriteFile("f", "old f", 0600); },
                 "add-link \"f\" \"elsewhere\"\n",
                 {"f -> elsewhere"}},
        TreeCase{"LinkToDirectoryBecomesLinkElsewhere",
                 [] {
                   // The link points at a directory holding a file; repointing it at that file
                   // must replace the link itself and leave dir/kept untouched.
                   WriteFile("dir/kept", "kept");
                   Link("dir", "l");
                 },
                 "add-link \"l\" \"dir/kept\"\n",
                 {"dir/", "dir/kept", "l -> dir/kept"}},
        TreeCase{"DirectoryBecomesLink",
                 [] {
                   // A directory holding a subdirectory and a link becomes a link to "."; on
                   // success nothing under d remains, and on failure all of it must come back.
                   WriteFile("d/sub/a", "a");
                   Link("sub/a", "d/a-link");
                 },
                 "add-link \"d\" \".\"\n",
                 {"d -> ."}},
        // A complete update removes the old directory's contents first;
        // their backups travel inside the directory the new file replaces.
        TreeCase{"DirectoryBecomesFile",
                 [] {
                   // The manifest empties d in order, the file and then the empty subdirectory,
                   // before rmdir "d/" and the add that puts a file at the same path.
                   WriteFile("d/a", "a");
                   MakeDirs("d/empty");
                 },
                 "remove \"d/a\"\nrmdir \"d/empty/\"\nrmdir \"d/\"\nadd \"d\"\n",
                 {"d"},
                 {{"d", "file where a directory was"}}},
        TreeCase{"FileBecomesDirectory",
                 [] { WriteFile("f", "old f"); },
                 "remove \"f\"\nadd \"f/inner\"\n",
                 {"f/", "f/inner"},
                 {{"f/inner", "inside what was a file"}}},
        TreeCase{"LinkToDirectoryBecomesDirectory",
                 [] {
                   // Removing "l" takes only the link: target/old survives, and "l" becomes a real
                   // directory beside it.
                   WriteFile("target/old", "old");
                   Link("target", "l");
                 },
                 "remove \"l\"\nadd \"l/inner\"\n",
                 {"l/", "l/inner", "target/", "target/old"}},
        TreeCase{"FileBecomesEmptyDirectory",
                 [] { WriteFile("f", "old f"); },
                 "add-dir \"f/\"\n",
                 {"f/"}},
        TreeCase{
            "LinkBecomesEmptyDirectory", [] { Link("nowhere", "l"); }, "add-dir \"l/\"\n", {"l/"}},
        TreeCase{
            "NewNestedEmptyDirectory", [] {}, "add-dir \"a/b/c/\"\n", {"a/", "a/b/", "a/b/c/"}},
        TreeCase{"EmptyDirectoryAlreadyThere",
                 [] { MakeDirs("e"); },
                 "add-dir \"e/\"\nadd \"f\"\n",
                 {"e/", "f"}},
        // The old version's list removes e/ at commit, the new one keeps it.
        TreeCase{"EmptyDirectoryKeptThroughACompleteUpdate",
                 [] {
                   // The old precomplete list asks for e/ to go at commit, yet the expected tree
                   // keeps e/ as well as the precomplete file, which no line replaces.
                   MakeDirs("e");
                   WriteFile("precomplete", "rmdir \"e/\"\n");
                 },
                 "type \"complete\"\nadd-dir \"e/\"\nadd \"f\"\n",
                 {"e/", "f", "precomplete"}},
        TreeCase{"LinksOfAPrecompleteListGoAsLinks",
                 [] {
                   // The list removes two links and itself; the expected tree still holds data/x,
                   // so dir-link was removed as a link and not followed into data.
                   WriteFile("data/x", "x");
                   Link("data", "dir-link");
                   Link("missing", "dangling");
                   WriteFile("precomplete",
                             "remove \"dir-link\"\nremove \"dangling\"\nremove \"precomplete\"\n");
                 },
                 "type \"complete\"\nadd-link \"dir-link\" \"data/x\"\nadd \"f\"\n",
                 {"data/", "data/x", "dir-link -> data/x", "f"}}),
    [](const auto& info) { return std::string(info.param.name); });

// One parameter: a manifest line the parser must refuse.
struct BadLine {
  const char* name;
  const char* manifest;
};

void PrintTo(const BadLine& c, std::ostream* out) { *out << c.name; }

class TreeActionParseTest : public ActionsTest, public ::testing::WithParamInterface<BadLine> {};

// A line the updater refuses stops the update before anything changes, even
// when good lines come before it.
TEST_P(TreeActionParseTest, RefusesBeforeChangingAnything) {
  // A good line comes first, so the test shows that nothing runs until the whole manifest has been
  // read.
  OpenArchiveWith({{"f", "new f"}});
  WriteFile("f", "old f");
  const TreeState before = SnapshotTree(install_.path());
  EXPECT_EQ(RunManifest(std::string("add \"f\"\n") + GetParam().manifest), ERR_PARSE);
  EXPECT_EQ(SnapshotTree(install_.path()), before);
}

// Each line breaks a different rule: an absolute or escaping link target, a missing or empty
// target, ".." in the link's own path, add-dir without the trailing slash or naming the top, and a
// word the parser does not know.
INSTANTIATE_TEST_SUITE_P(
    Lines, TreeActionParseTest,
    ::testing::Values(BadLine{"AbsoluteTarget", "add-link \"l\" \"/etc/passwd\"\n"},
                      BadLine{"TargetClimbsOutAtTheTop", "add-link \"l\" \"../x\"\n"},
                      BadLine{"TargetClimbsOutFromBelow", "add-link \"a/b/l\" \"../../../x\"\n"},
                      BadLine{"TargetClimbsOutPartWay", "add-link \"a/l\" \"b/../../../x\"\n"},
                      BadLine{"NoTarget", "add-link \"l\"\n"},
                      BadLine{"EmptyTarget", "add-link \"l\" \"\"\n"},
                      BadLine{"LinkPathWithDots", "add-link \"../l\" \"x\"\n"},
                      BadLine{"DirectoryWithoutSlash", "add-dir \"d\"\n"},
                      BadLine{"TheInstallationItself", "add-dir \"/\"\n"},
                      BadLine{"UnknownWordOfANewerManifest", "add-fifo \"p\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The check works on the text alone. depth is how many directories lie above the link, each name
// adds a level, ".." takes one away, "." and empty components add nothing, and going below zero is
// outside. From depth 1, "a//b/../../.." goes to 2, 3, 2, 1, 0 and stays inside; "a/../../.." goes
// to 2, 1, 0, -1 and is outside. The empty target and "/abs" are refused.
TEST(LinkTargetTest, StaysInsideCountsLevelsLexically) {
  struct Case {
    const char* target;
    int depth;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"x", 0, true},           {".", 0, true},           {"./x", 0, true},
      {"..", 0, false},         {"..", 1, true},          {"../..", 1, false},
      {"a/../..", 1, true},     {"a/../../..", 1, false}, {"a//b/../../..", 1, true},
      {"../lib/x.so", 2, true}, {"/abs", 3, false},       {"", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinkTargetStaysInside(c.target, c.depth), c.inside)
        << c.target << " from depth " << c.depth;
  }
}

class LinkEscapeTest : public ActionsTest {};

// The text of "up/l" -> "../x" stays inside, but "up" is a link to the top
// itself: the link would point one level above the installation.
TEST_F(LinkEscapeTest, ADirectoryLinkAboveTheLinkIsSeenThrough) {
  // The expected ERR_FILE_OPERATION, not ERR_PARSE, shows the refusal comes while running, after
  // "add f" has changed f, so the snapshot check also covers that rollback.
  OpenArchiveWith({{"f", "new f"}});
  WriteFile("f", "old f");
  // "up" points at the directory it sits in, so up/l really lies at the top.
  Link(".", "up");
  const TreeState before = SnapshotTree(install_.path());
  EXPECT_EQ(RunManifest("add \"f\"\nadd-link \"up/l\" \"../x\"\n"), ERR_FILE_OPERATION);
  EXPECT_EQ(SnapshotTree(install_.path()), before);
  // No link named l may appear at the top, where up/l would have been created.
  EXPECT_FALSE(Exists("l"));
}

}  // namespace
