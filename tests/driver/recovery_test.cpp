// SPDX-License-Identifier: MIT
// Recovery at the next start, in process: what a journal's text makes the
// recovery do to the tree it finds, and what the trees of a cut directory
// swap are turned into. The crash sweeps reach these states by killing real
// runs; here each state is written by hand, so every branch is named.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "updater/driver/journal.h"
#include "updater/driver/replace.h"

namespace {

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// A tree as relative path -> contents; a path ending in '/' is a directory,
// and contents "=NAME" make a second name (hard link) of NAME.
using Files = std::map<std::string, std::string>;

// Builds the tree in std::map order, so a name always exists before any longer name that begins
// with it. This lets "=a" link to "a" when both are listed, because "a" sorts before
// "a.zav-backup". It also lets "d/" be made before "d/sub/new". A failed link assertion ends only
// this helper, not the calling test.
void MakeTree(const std::string& root, const Files& files) {
  MakeDirs(root);
  for (const auto& [path, contents] : files) {
    const std::string full = root + "/" + path;
    if (path.ends_with('/')) {
      MakeDirs(full);
    } else if (contents.starts_with('=')) {
      // The link's target comes from the text after '='. That target must sort before `path` so
      // that it already exists; otherwise link fails and the assertion reports `path`.
      ASSERT_EQ(link((root + "/" + contents.substr(1)).c_str(), full.c_str()), 0) << path;
    } else {
      WriteFile(full, contents);
    }
  }
}

// Reads a tree back in the same form that MakeTree takes, so the two can be compared with ==.
// Directories come back as "name/" with empty contents. A hard link comes back as its contents,
// never in the "=NAME" form.
Files TreeOf(const std::string& root) {
  Files files;
  for (const auto& [path, info] : testing_support::SnapshotTree(root)) {
    if (S_ISDIR(info.mode)) {
      files[path + "/"] = "";
    } else {
      files[path] = info.data;
    }
  }
  return files;
}

// `text` with every "{NAME}" replaced by the device and inode of NAME in
// `root`, as the journal records a file's identity.
std::string WithIdentities(const std::string& root, std::string text) {
  // Each pass finds the first '{' still left and replaces the whole "{NAME}" with "dev ino", so
  // the loop ends once no brace remains. For example, "file 1 {a} a" becomes "file 1 <dev of a>
  // <ino of a> a". lstat identifies a link itself rather than its target. If lstat fails, the
  // zeroed `status` yields "0 0".
  for (size_t open; (open = text.find('{')) != std::string::npos;) {
    const size_t close = text.find('}', open);
    struct stat status {};
    EXPECT_EQ(lstat((root + "/" + text.substr(open + 1, close - open - 1)).c_str(), &status), 0);
    text.replace(open, close - open + 1,
                 std::to_string(status.st_dev) + " " + std::to_string(status.st_ino));
  }
  return text;
}

constexpr char kJournal[] = ".zav-journal";

// One journal case: the tree before recovery, the journal text (which may be absent), the recovery
// it must report, and the tree it must leave.
struct JournalCase {
  const char* what;
  Files before;
  std::optional<std::string> journal;  // none: no journal at all
  Recovery taken;
  Files after;  // the journal aside
};

const std::vector<JournalCase>& JournalCases() {
  static const std::vector<JournalCase> cases = {
      {"no journal", {{"a", "old"}}, std::nullopt, Recovery::kNothingFound, {{"a", "old"}}},
      {"cut before its first line reached the disk",
       {{"a", "old"}},
       "zav-jour",
       Recovery::kRolledBack,
       {{"a", "old"}}},
      {"cut before its end line: nothing was changed yet, nothing is undone",
       {{"a", "old"}, {"new", "not the update's"}},
       "zav-journal 1\nfile 0 0 0 new\n",
       Recovery::kRolledBack,
       {{"a", "old"}, {"new", "not the update's"}}},
      {"before the commit: a replaced file goes back",
       {{"a", "new"}, {"a.zav-backup", "old"}},
       "zav-journal 1\nfile 1 {a.zav-backup} a\nend\n",
       Recovery::kRolledBack,
       {{"a", "old"}}},
      {"before the commit, cut before the rename: the backup name goes",
       {{"a", "old"}, {"a.zav-backup", "=a"}},
       "zav-journal 1\nfile 1 {a} a\nend\n",
       Recovery::kRolledBack,
       {{"a", "old"}}},
      {"before the commit: a backup that is not the recorded file stays",
       {{"a", "new"}, {"a.zav-backup", "someone else's"}},
       "zav-journal 1\nfile 1 1 1 a\nend\n",
       Recovery::kRolledBack,
       {{"a", "new"}, {"a.zav-backup", "someone else's"}}},
      {"before the commit: created files and directories go, deepest first",
       {{"d/", ""}, {"d/sub/", ""}, {"d/sub/new", "n"}, {"top", "t"}},
       "zav-journal 1\ndir d\ndir d/sub\nfile 0 0 0 d/sub/new\nfile 0 0 0 top\nend\n",
       Recovery::kRolledBack,
       {}},
      {"before the commit: a created directory that holds other files stays",
       {{"d/", ""}, {"d/other", "x"}},
       "zav-journal 1\ndir d\nend\n",
       Recovery::kRolledBack,
       {{"d/", ""}, {"d/other", "x"}}},
      {"before the commit: temporaries go",
       {{"a", "old"}, {"a.zav-new", "half"}},
       "zav-journal 1\nfile 1 {a} a\ntemp a.zav-new\nend\n",
       Recovery::kRolledBack,
       {{"a", "old"}}},
      {"an escaped name is the name with a line break",
       {{"two\nlines", "new"}},
       "zav-journal 1\nfile 0 0 0 two\\nlines\nend\n",
       Recovery::kRolledBack,
       {}},
      {"a commit mark cut short is no commit",
       {{"a", "new"}, {"a.zav-backup", "old"}},
       "zav-journal 1\nfile 1 {a.zav-backup} a\nend\ncomm",
       Recovery::kRolledBack,
       {{"a", "old"}}},
      {"after the commit: backups and removed directories go, kept ones are made",
       {{"a", "new"}, {"a.zav-backup", "old"}, {"gone/", ""}},
       "zav-journal 1\nfile 1 {a.zav-backup} a\nrmdir gone\nkeepdir kept\nend\ncommit\n",
       Recovery::kCompleted,
       {{"a", "new"}, {"kept/", ""}}},
      {"after the commit: a directory that a file took the place of goes whole",
       {{"a", "new file"}, {"a.zav-backup/", ""}, {"a.zav-backup/inner", "x"}},
       "zav-journal 1\nfile 1 {a.zav-backup} a\nend\ncommit\n",
       Recovery::kCompleted,
       {{"a", "new file"}}},
      {"after the commit: new files stay, temporaries go",
       {{"n", "new"}, {"n.zav-new", "x"}},
       "zav-journal 1\nfile 0 0 0 n\ntemp n.zav-new\nend\ncommit\n",
       Recovery::kCompleted,
       {{"n", "new"}}},
  };
  return cases;
}

// Every case runs in a fresh temporary directory, so no case sees another case's files or journal.
TEST(JournalRecovery, TheJournalDecidesTheRecoveryAndTheTreeLeft) {
  for (const JournalCase& c : JournalCases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string root = dir / "app";
    MakeTree(root, c.before);
    // The journal goes in last, after the tree exists, because WithIdentities reads the identities
    // of files that MakeTree created.
    if (c.journal) WriteFile(root + "/" + kJournal, WithIdentities(root, *c.journal));
    std::optional<Recovery> told;
    bool journal_there_when_told = false;
    testing_support::LogCapture log;
    // The callback records which recovery it was told about. It also records whether the journal
    // file still existed at that moment, which is checked further down.
    const Recovery taken = RecoverInterruptedUpdate(root.c_str(), [&](Recovery recovery) {
      told = recovery;
      journal_there_when_told = Exists(root + "/" + kJournal);
    });
    EXPECT_EQ(taken, c.taken);
    // `after` never lists the journal, so this comparison also requires that recovery removed the
    // journal once it finished.
    EXPECT_EQ(TreeOf(root), c.after);
    // With no journal there is nothing to report, so the callback must not run at all and there
    // are no log lines to check.
    if (c.taken == Recovery::kNothingFound) {
      EXPECT_FALSE(told.has_value());
      continue;
    }
    // What the caller records goes to disk before the journal goes.
    EXPECT_EQ(told, c.taken);
    EXPECT_TRUE(journal_there_when_told);
    // The log line must match exactly and be one of the captured lines; its text is chosen by the
    // recovery that was taken.
    const std::string line = c.taken == Recovery::kCompleted
                                 ? "recovered an interrupted update: completed"
                                 : "recovered an interrupted update: rolled back";
    const std::vector<std::string> lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
  }
}

// A journal recovery cannot read is used for nothing: the tree and the
// journal stay for whoever looks, and the caller learns it failed.
TEST(JournalRecovery, AJournalItCannotReadChangesNothing) {
  // The tree holds a backup and a new file. Any recovery step would change them, so an unchanged
  // tree shows that nothing was done.
  const Files tree = {{"a", "new"}, {"a.zav-backup", "old"}, {"n", "new"}};
  // Each text is refused as a whole. The first has a header other than "zav-journal 1", the second
  // an unknown line kind, the next three paths that leave the root or are absolute, then an empty
  // name, a temp line naming "a", and a non-numeric existed field.
  for (const char* text : {
           "another program's 1\nfile 0 0 0 n\nend\n",
           "zav-journal 1\nfile 0 0 0 n\nmove a b\nend\n",
           "zav-journal 1\nfile 0 0 0 ../n\nend\n",
           "zav-journal 1\nfile 0 0 0 /etc/passwd\nend\n",
           "zav-journal 1\ndir d/../..\nend\n",
           "zav-journal 1\nfile 0 0 0 \nend\n",
           "zav-journal 1\ntemp a\nend\n",
           "zav-journal 1\nfile x 0 0 n\nend\n",
       }) {
    SCOPED_TRACE(text);
    TempDir dir;
    const std::string root = dir / "app";
    MakeTree(root, tree);
    WriteFile(root + "/" + kJournal, text);
    bool told = false;
    testing_support::LogCapture log;
    // A refused journal yields kFailed, and the callback must never be told.
    EXPECT_EQ(RecoverInterruptedUpdate(root.c_str(), [&](Recovery) { told = true; }),
              Recovery::kFailed);
    EXPECT_FALSE(told);
    // The journal itself stays with its text unchanged, alongside the untouched tree.
    Files expected = tree;
    expected[kJournal] = text;
    EXPECT_EQ(TreeOf(root), expected);
    const std::string refusal =
        "journal: refused: " + root + "/" + kJournal +
        ": it is not a journal this updater can read; nothing was recovered";
    const std::vector<std::string> lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), refusal), lines.end());
  }
}

// The parser on its own: what is kept of each kind of line.
TEST(JournalText, LinesAreReadBackAsWritten) {
  // In the journal text, "b\\\\c" in the source is "b\\c", which must parse back to "b\c". The
  // "end" and "commit" lines are not entries, and the line after the commit mark is ignored, which
  // leaves five entries.
  const JournalText journal = ParseJournal(
      "zav-journal 1\nfile 1 7 99 dir/a b\\\\c\ndir dir\nrmdir old\nkeepdir kept\ntemp "
      "dir/a.zav-new\nend\ncommit\nanything after the mark\n");
  ASSERT_TRUE(journal.readable);
  EXPECT_TRUE(journal.committed);
  // There are five entries, one for each of file, dir, rmdir, keepdir and temp, in the order they
  // were written.
  ASSERT_EQ(journal.entries.size(), 5u);
  EXPECT_EQ(journal.entries[0].kind, JournalEntry::kFile);
  EXPECT_EQ(journal.entries[0].path, "dir/a b\\c");
  EXPECT_TRUE(journal.entries[0].existed);
  EXPECT_EQ(journal.entries[0].dev, 7u);
  EXPECT_EQ(journal.entries[0].ino, 99u);
  // These are entries 1 to 4, checked by kind and path against the journal's line order.
  const std::vector<std::pair<JournalEntry::Kind, std::string>> rest = {
      {JournalEntry::kNewDir, "dir"},
      {JournalEntry::kRemovedDir, "old"},
      {JournalEntry::kKeptDir, "kept"},
      {JournalEntry::kTemporary, "dir/a.zav-new"}};
  for (size_t i = 0; i < rest.size(); ++i) {
    EXPECT_EQ(journal.entries[i + 1].kind, rest[i].first) << i;
    EXPECT_EQ(journal.entries[i + 1].path, rest[i].second) << i;
  }
}

// The trees a directory swap can be cut in (root/app the installation,
// app/updated the staged copy, app.bak the swap's other name, the marker
// .zav-replacing in whichever tree is the new one).
TEST(SwapRecovery, TheTreesFoundDecideTheWayBackOrForward) {
  struct Case {
    const char* what;
    Files before;
    Recovery taken;
    Files after;
  };
  // The root here is the directory that holds "app", so "app/" and "app/updated/" appear in the
  // expected trees. When rolling back, the old tree is put back at app with the staged copy at
  // app/updated, and the marker is removed. When completing, the new tree stays at app with its
  // marker, and app.bak is gone.
  const std::vector<Case> cases = {
      {"no swap",
       {{"app/a", "old"}, {"app/updated/a", "new"}},
       Recovery::kNothingFound,
       {{"app/", ""}, {"app/a", "old"}, {"app/updated/", ""}, {"app/updated/a", "new"}}},
      {"cut before the first move",
       {{"app/a", "old"}, {"app/updated/a", "new"}, {"app/updated/.zav-replacing", ""}},
       Recovery::kRolledBack,
       {{"app/", ""}, {"app/a", "old"}, {"app/updated/", ""}, {"app/updated/a", "new"}}},
      {"cut between the two moves",
       {{"app.bak/a", "old"}, {"app.bak/updated/a", "new"}, {"app.bak/updated/.zav-replacing", ""}},
       Recovery::kRolledBack,
       {{"app/", ""}, {"app/a", "old"}, {"app/updated/", ""}, {"app/updated/a", "new"}}},
      {"the staged copy moved out for the exchange, not yet exchanged",
       {{"app/a", "old"}, {"app.bak/a", "new"}, {"app.bak/.zav-replacing", ""}},
       Recovery::kRolledBack,
       {{"app/", ""}, {"app/a", "old"}, {"app/updated/", ""}, {"app/updated/a", "new"}}},
      {"swapped, the old tree not yet removed",
       {{"app/a", "new"}, {"app/.zav-replacing", ""}, {"app.bak/a", "old"}},
       Recovery::kCompleted,
       {{"app/", ""}, {"app/a", "new"}, {"app/.zav-replacing", ""}}},
      {"swapped, the old tree removed",
       {{"app/a", "new"}, {"app/.zav-replacing", ""}},
       Recovery::kCompleted,
       {{"app/", ""}, {"app/a", "new"}, {"app/.zav-replacing", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeTree(dir.path(), c.before);
    // RecoverInterruptedReplace takes only the installation's path and decides what to do from the
    // trees and the marker it finds.
    EXPECT_EQ(RecoverInterruptedReplace((dir / "app").c_str()), c.taken);
    EXPECT_EQ(TreeOf(dir.path()), c.after);
  }
}

}  // namespace
