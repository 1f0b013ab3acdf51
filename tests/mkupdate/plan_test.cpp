// SPDX-License-Identifier: MIT
// Planning on trees made in memory: which files become jobs of which kind,
// the order of the removal lines, and what is refused, without a file
// system or the updater.
#include "tools/mkupdate/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using mkupdate::EntryKind;
using mkupdate::Job;
using mkupdate::JobKind;
using mkupdate::Refusals;
using mkupdate::Tree;
using mkupdate::TreeEntry;
using mkupdate::UpdatePlan;

// Each helper fills a TreeEntry in field order: kind, st_mode with its file-type bits, size,
// whether a directory is empty, and a link target. A file's size defaults to 1, which is the size
// that Describe then prints.
TreeEntry File(mode_t permissions, uint64_t size = 1) {
  return {EntryKind::kFile, S_IFREG | permissions, size, false, ""};
}
// Pass true for an empty directory. The planner turns such a directory into add-dir or rmdir
// lines, because it has no files below it to carry it.
TreeEntry Dir(bool empty = false) { return {EntryKind::kDirectory, S_IFDIR | 0755, 0, empty, ""}; }
TreeEntry Link(const std::string& target = "t") {
  return {EntryKind::kSymlink, S_IFLNK | 0777, 0, false, target};
}
// A FIFO stands for every kOther entry. The tests expect the planner to refuse these as "device,
// pipe or socket".
TreeEntry Fifo() { return {EntryKind::kOther, S_IFIFO | 0644, 0, false, ""}; }

// "kind path flags size" per job, for comparing whole plans at once.
std::vector<std::string> Describe(const std::vector<Job>& jobs) {
  std::vector<std::string> lines;
  for (const Job& job : jobs) {
    char flags[8];
    // Flags are printed as four octal digits, so mode 0755 appears as "0755" and the permission
    // bits can be compared directly.
    snprintf(flags, sizeof flags, "%04o", job.flags);
    lines.push_back(std::string(job.kind == JobKind::kAdd ? "add " : "patch-or-add ") + job.path +
                    " " + flags + " " + std::to_string(job.size));
  }
  return lines;
}

// bin/tool goes from 0755 to 0700 with new content, so it must be a plain add. The data file keeps
// 0644 and may be patched. The directory bin yields no job, and the jobs come in path order.
TEST(PlanTest, PartialPatchesOnlyFilesThatKeepTheirMode) {
  const Tree old_tree = {
      {"bin", Dir()}, {"bin/app", File(0755, 100)}, {"bin/tool", File(0755)}, {"data", File(0644)}};
  const Tree new_tree = {{"bin", Dir()},
                         {"bin/app", File(0755, 120)},
                         {"bin/tool", File(0700, 7)},
                         {"data", File(0644, 3)},
                         {"fresh", File(0600, 9)}};
  // A Refusals built with false reports each refused entry with the lead "unsupported: " and does
  // not skip it.
  Refusals refusals(false);
  const UpdatePlan plan = mkupdate::PlanPartialUpdate(old_tree, new_tree, &refusals);
  EXPECT_FALSE(refusals.any()) << refusals.JoinedLines();
  EXPECT_EQ(Describe(plan.jobs), (std::vector<std::string>{
                                     "patch-or-add bin/app 0755 120",
                                     "add bin/tool 0700 7",  // a patch would keep 0755
                                     "patch-or-add data 0644 3",
                                     "add fresh 0600 9",
                                 }));
  EXPECT_TRUE(plan.removals.empty());
  EXPECT_TRUE(plan.dir_removals.empty());
}

// Everything under "a" and the file "z" disappear. Files are removed first, in path order.
// Directories are removed last, innermost first, each quoted with a trailing slash. This includes
// the empty a/b/c, which would otherwise keep a/b from being removed.
TEST(PlanTest, PartialRemovesFilesFirstAndDirectoriesInnermostLast) {
  const Tree old_tree = {
      {"a", Dir()},        {"a/b", Dir()},       {"a/b/c", Dir(true)}, {"a/b/file", File(0644)},
      {"a/x", File(0644)}, {"keep", File(0644)}, {"z", File(0644)}};
  const Tree new_tree = {{"keep", File(0644)}};
  Refusals refusals(false);
  const UpdatePlan plan = mkupdate::PlanPartialUpdate(old_tree, new_tree, &refusals);
  EXPECT_FALSE(refusals.any());
  EXPECT_EQ(plan.removals,
            (std::vector<std::string>{"remove \"a/b/file\"", "remove \"a/x\"", "remove \"z\""}));
  EXPECT_EQ(plan.dir_removals,
            (std::vector<std::string>{"rmdir \"a/b/c/\"", "rmdir \"a/b/\"", "rmdir \"a/\""}));
  EXPECT_EQ(Describe(plan.jobs), (std::vector<std::string>{"patch-or-add keep 0644 1"}));
}

// The new tree's refused links are expected first, then the old tree's refused entries, each group
// in path order. The test runs once in each Refusals mode: only the lead of each line changes, and
// the plan stays the same.
TEST(PlanTest, RefusedEntriesTakeWhatLiesBelowThemAlong) {
  // A refused directory's removal is not written line by line either.
  const Tree old_tree = {
      {"bad..dir", Dir()}, {"bad..dir/f", File(0644)}, {"pipe", Fifo()}, {"ok", File(0644)}};
  const Tree new_tree = {
      {"ok", File(0644)}, {"abs", Link("/usr/lib/x")},    {"up", Link("../x")},
      {"d", Dir()},       {"d/up", Link("a/../../../x")}, {"quoted", Link("say \"hi\"")}};
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    Refusals refusals(skip);
    const UpdatePlan plan = mkupdate::PlanPartialUpdate(old_tree, new_tree, &refusals);
    const std::string lead = skip ? "warning: leaving out " : "unsupported: ";
    EXPECT_EQ(refusals.lines(), (std::vector<std::string>{
                                    lead + "abs: link target is absolute",
                                    lead + "d/up: link target leads out of the tree",
                                    lead + "quoted: link target contains a double quote",
                                    lead + "up: link target leads out of the tree",
                                    lead + "bad..dir: name contains two dots in a row",
                                    lead + "pipe: device, pipe or socket",
                                }));
    // JoinedLines puts a line break between lines and begins with the first line.
    EXPECT_EQ(refusals.JoinedLines().find(refusals.lines()[0] + "\n" + refusals.lines()[1]), 0u);
    // The file under the refused directory is covered by that refusal. This is why no remove line
    // appears for it, or for the directory.
    EXPECT_TRUE(refusals.Covers("bad..dir/f"));
    EXPECT_FALSE(refusals.Covers("ok"));
    // The directory "d" holds only a refused link, so it produces neither a job nor an add-dir
    // line. The file "ok" remains the only job.
    EXPECT_EQ(Describe(plan.jobs), (std::vector<std::string>{"patch-or-add ok 0644 1"}));
    EXPECT_TRUE(plan.links.empty());
    EXPECT_TRUE(plan.removals.empty());
    EXPECT_TRUE(plan.dir_removals.empty());
  }
}

struct TypeChange {
  const char* name;
  TreeEntry old_entry;
  TreeEntry new_entry;
  // These are the expected lines in the order that Lines produces them, with each job shortened to
  // "job PATH".
  std::vector<std::string> lines;  // removals, add-dirs, jobs, links, rmdirs
};

// The lines of a plan in manifest order, jobs as "job PATH".
std::vector<std::string> Lines(const UpdatePlan& plan) {
  // The groups are concatenated in manifest order: removals, directory additions, jobs, links,
  // then directory removals.
  std::vector<std::string> lines = plan.removals;
  lines.insert(lines.end(), plan.dir_additions.begin(), plan.dir_additions.end());
  for (const Job& job : plan.jobs) lines.push_back("job " + job.path);
  lines.insert(lines.end(), plan.links.begin(), plan.links.end());
  lines.insert(lines.end(), plan.dir_removals.begin(), plan.dir_removals.end());
  return lines;
}

// Every pair of kinds at the path "p" (a directory holds "p/in" in the old
// tree and "p/new" in the new one, unless it is empty), in manifest order.
TEST(PlanTest, TypeChangesInTheOrderExecuteNeeds) {
  // A file turning into a directory needs "remove p" before the job for p/new, since the old file
  // holds that name. A directory turning into a file or a link gives no remove or rmdir line for
  // the old contents, only the new entry. A directory that is emptied gives only the removal of
  // its file, with no add-dir line, because the directory itself is kept.
  const std::vector<TypeChange> cases = {
      {"file to link", File(0644), Link("t"), {"add-link \"p\" \"t\""}},
      {"link to file", Link("t"), File(0644), {"job p"}},
      {"link to link elsewhere", Link("t"), Link("u"), {"add-link \"p\" \"u\""}},
      {"link kept", Link("t"), Link("t"), {}},
      {"file to empty dir", File(0644), Dir(true), {"remove \"p\"", "add-dir \"p/\""}},
      {"link to empty dir", Link("t"), Dir(true), {"remove \"p\"", "add-dir \"p/\""}},
      {"file to dir", File(0644), Dir(), {"remove \"p\"", "job p/new"}},
      {"dir to file", Dir(), File(0644), {"job p"}},
      {"dir to link", Dir(), Link("t"), {"add-link \"p\" \"t\""}},
      {"empty dir to file", Dir(true), File(0644), {"job p"}},
      {"empty dir kept", Dir(true), Dir(true), {}},
      {"dir emptied", Dir(), Dir(true), {"remove \"p/in\""}},
  };
  for (const TypeChange& c : cases) {
    SCOPED_TRACE(c.name);
    Tree old_tree = {{"p", c.old_entry}};
    Tree new_tree = {{"p", c.new_entry}};
    // A non-empty directory needs something inside it, so each one gets a file: p/in in the old
    // tree and p/new in the new tree.
    if (c.old_entry.kind == EntryKind::kDirectory && !c.old_entry.is_empty) {
      old_tree["p/in"] = File(0644);
    }
    if (c.new_entry.kind == EntryKind::kDirectory && !c.new_entry.is_empty) {
      new_tree["p/new"] = File(0644);
    }
    Refusals refusals(false);
    const UpdatePlan plan = mkupdate::PlanPartialUpdate(old_tree, new_tree, &refusals);
    EXPECT_FALSE(refusals.any()) << refusals.JoinedLines();
    EXPECT_EQ(Lines(plan), c.lines);
  }
}

// Only a tree with links or empty directories needs the lines an older
// updater does not know.
TEST(PlanTest, NewLinesOnlyWhenTheTreeNeedsThem) {
  // The plain tree produces only a job line. Adding a link and an empty directory brings in
  // add-dir and add-link lines for both complete and partial plans. In the partial plan the
  // unchanged bin/app is still a job.
  const Tree plain = {{"bin", Dir()}, {"bin/app", File(0755)}};
  Tree with_both = plain;
  with_both["bin/app-link"] = Link("app");
  with_both["cache"] = Dir(true);
  // One Refusals is shared by all three plans, so the single any() check at the end covers every
  // one of them.
  Refusals refusals(false);
  EXPECT_EQ(Lines(mkupdate::PlanCompleteUpdate(plain, &refusals)),
            (std::vector<std::string>{"job bin/app"}));
  EXPECT_EQ(Lines(mkupdate::PlanCompleteUpdate(with_both, &refusals)),
            (std::vector<std::string>{"add-dir \"cache/\"", "job bin/app",
                                      "add-link \"bin/app-link\" \"app\""}));
  EXPECT_EQ(Lines(mkupdate::PlanPartialUpdate(plain, with_both, &refusals)),
            (std::vector<std::string>{"add-dir \"cache/\"", "job bin/app",
                                      "add-link \"bin/app-link\" \"app\""}));
  EXPECT_FALSE(refusals.any()) << refusals.JoinedLines();
}

TEST(PlanTest, CompleteAddsEveryFileAndRefusesWhatItCannotMake) {
  const Tree new_tree = {{"a", File(0640, 5)},   {"d", Dir()},     {"d/b", File(0755, 3000)},
                         {"empty", Dir(true)},   {"pipe", Fifo()}, {"update.manifest", File(0644)},
                         {"quo\"te", File(0644)}};
  // Passing true makes every refusal a "warning: leaving out" line. The planning continues with
  // the rest of the tree.
  Refusals refusals(true);
  const UpdatePlan plan = mkupdate::PlanCompleteUpdate(new_tree, &refusals);
  // A complete update adds every regular file with its own mode and size. The directories "d" and
  // "empty" produce no job.
  EXPECT_EQ(Describe(plan.jobs), (std::vector<std::string>{"add a 0640 5", "add d/b 0755 3000"}));
  // The refusals come in path order. update.manifest is refused only because of its name, and a
  // double quote in a file name is refused as well.
  EXPECT_EQ(refusals.lines(),
            (std::vector<std::string>{
                "warning: leaving out pipe: device, pipe or socket",
                "warning: leaving out quo\"te: name contains a double quote",
                "warning: leaving out update.manifest: name is taken by the manifest item",
            }));
  EXPECT_TRUE(plan.removals.empty());
}

TEST(PlanTest, PrecompleteListsAllButDevicesAndUnwritableNames) {
  const Tree tree = {{"a", File(0644)}, {"dir", Dir()},       {"dir/link", Link()},
                     {"fifo", Fifo()},  {"new\nline", Dir()}, {"new\nline/f", File(0644)}};
  Refusals refusals(false);
  // PlanPrecomplete returns the entries it keeps as a Tree. A link is kept. A directory whose name
  // contains a line break is refused, and the file under it is dropped with it.
  const Tree listed = mkupdate::PlanPrecomplete(tree, &refusals);
  std::vector<std::string> paths;
  for (const auto& [path, entry] : listed) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "dir", "dir/link"}));
  // Only the refused directory is reported, not its child. The joined text has no trailing line
  // break.
  EXPECT_EQ(refusals.JoinedLines(),
            "unsupported: fifo: device, pipe or socket\n"
            "unsupported: new\nline: name contains a line break");
}

}  // namespace
