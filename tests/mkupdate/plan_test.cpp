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

TreeEntry File(mode_t permissions, uint64_t size = 1) {
  return {EntryKind::kFile, S_IFREG | permissions, size, false};
}
TreeEntry Dir(bool empty = false) { return {EntryKind::kDirectory, S_IFDIR | 0755, 0, empty}; }
TreeEntry Link() { return {EntryKind::kSymlink, S_IFLNK | 0777, 0, false}; }
TreeEntry Fifo() { return {EntryKind::kOther, S_IFIFO | 0644, 0, false}; }

// "kind path flags size" per job, for comparing whole plans at once.
std::vector<std::string> Describe(const std::vector<Job>& jobs) {
  std::vector<std::string> lines;
  for (const Job& job : jobs) {
    char flags[8];
    snprintf(flags, sizeof flags, "%04o", job.flags);
    lines.push_back(std::string(job.kind == JobKind::kAdd ? "add " : "patch-or-add ") + job.path +
                    " " + flags + " " + std::to_string(job.size));
  }
  return lines;
}

TEST(PlanTest, PartialPatchesOnlyFilesThatKeepTheirMode) {
  const Tree old_tree = {
      {"bin", Dir()}, {"bin/app", File(0755, 100)}, {"bin/tool", File(0755)}, {"data", File(0644)}};
  const Tree new_tree = {{"bin", Dir()},
                         {"bin/app", File(0755, 120)},
                         {"bin/tool", File(0700, 7)},
                         {"data", File(0644, 3)},
                         {"fresh", File(0600, 9)}};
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

TEST(PlanTest, RefusedEntriesTakeWhatLiesBelowThemAlong) {
  // The old directory "x" became a file; what it held is not removed line
  // by line, and the new file is not added. A refused removal is the same.
  const Tree old_tree = {{"x", Dir()},        {"x/inner", File(0644)},
                         {"bad..dir", Dir()}, {"bad..dir/f", File(0644)},
                         {"pipe", Fifo()},    {"ok", File(0644)}};
  const Tree new_tree = {{"x", File(0644)}, {"ok", File(0644)}, {"link", Link()}};
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    Refusals refusals(skip);
    const UpdatePlan plan = mkupdate::PlanPartialUpdate(old_tree, new_tree, &refusals);
    const std::string lead = skip ? "warning: leaving out " : "unsupported: ";
    EXPECT_EQ(refusals.lines(), (std::vector<std::string>{
                                    lead + "link: symbolic link",
                                    lead + "x: a directory became a file",
                                    lead + "bad..dir: name contains two dots in a row",
                                    lead + "pipe: device, pipe or socket",
                                }));
    EXPECT_EQ(refusals.JoinedLines(), refusals.lines()[0] + "\n" + refusals.lines()[1] + "\n" +
                                          refusals.lines()[2] + "\n" + refusals.lines()[3]);
    EXPECT_TRUE(refusals.Covers("bad..dir/f"));
    EXPECT_FALSE(refusals.Covers("ok"));
    EXPECT_EQ(Describe(plan.jobs), (std::vector<std::string>{"patch-or-add ok 0644 1"}));
    EXPECT_TRUE(plan.removals.empty());
    EXPECT_TRUE(plan.dir_removals.empty());
  }
}

TEST(PlanTest, CompleteAddsEveryFileAndRefusesWhatItCannotMake) {
  const Tree new_tree = {{"a", File(0640, 5)},
                         {"d", Dir()},
                         {"d/b", File(0755, 3000)},
                         {"empty", Dir(true)},
                         {"update.manifest", File(0644)},
                         {"quo\"te", File(0644)}};
  Refusals refusals(true);
  const UpdatePlan plan = mkupdate::PlanCompleteUpdate(new_tree, &refusals);
  EXPECT_EQ(Describe(plan.jobs), (std::vector<std::string>{"add a 0640 5", "add d/b 0755 3000"}));
  EXPECT_EQ(refusals.lines(),
            (std::vector<std::string>{
                "warning: leaving out empty: empty directory",
                "warning: leaving out quo\"te: name contains a double quote",
                "warning: leaving out update.manifest: name is taken by the manifest item",
            }));
  EXPECT_TRUE(plan.removals.empty());
}

TEST(PlanTest, PrecompleteListsAllButDevicesAndUnwritableNames) {
  const Tree tree = {{"a", File(0644)}, {"dir", Dir()},       {"dir/link", Link()},
                     {"fifo", Fifo()},  {"new\nline", Dir()}, {"new\nline/f", File(0644)}};
  Refusals refusals(false);
  const Tree listed = mkupdate::PlanPrecomplete(tree, &refusals);
  std::vector<std::string> paths;
  for (const auto& [path, entry] : listed) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "dir", "dir/link"}));
  EXPECT_EQ(refusals.JoinedLines(),
            "unsupported: fifo: device, pipe or socket\n"
            "unsupported: new\nline: name contains a line break");
}

}  // namespace
