// SPDX-License-Identifier: MIT
// The previous version end to end: what an update keeps, `--status`,
// `--confirm` and `--rollback` of the built updater, installed inside the
// installation with its settings as an application ships it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/update_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/zdelta_builder.h"

namespace {

using e2e::ArchiveItem;
using e2e::RunUpdater;
using e2e::Snapshot;
using e2e::UpdaterOptions;
using test_formats::MakePatch;
using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::RunAsNobody;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WriteFile;
using Tree = std::map<std::string, std::string>;

constexpr uid_t kNobody = 65534;
constexpr char kStore[] = ".zav-previous";

std::string Settings(const std::string& version, const std::string& more = "") {
  return "[Update]\nVersion=" + version + "\n" + more;
}

// What a command printed (standard output and error) and its exit status.
struct Said {
  int status = -1;
  std::string output;
};

class PreviousVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(root_.path().c_str(), 0755);
    MakeDirs(update_);
    updater_ = e2e::UpdaterWithSettings(app_, Settings("1.0"));
    WriteFile(app_ + "/readme.txt", "version 1");
    WriteFile(app_ + "/bin/run", "run 1", 0750);
    WriteFile(app_ + "/gone.txt", "removed in 2", 0600);
    WriteFile(app_ + "/was-file", "a file that becomes a directory");
    WriteFile(app_ + "/was-dir/inner", "a directory that becomes a file");
    MakeDirs(app_ + "/empty");
    MakeDirs(app_ + "/removed-empty");
    WriteFile(app_ + "/private/key", "a key", 0600);
    chmod((app_ + "/private").c_str(), 0700);
    ASSERT_EQ(symlink("../readme.txt", (app_ + "/bin/link").c_str()), 0);
  }

  // Version 1 to 2: every kind of instruction, type changes both ways.
  void WriteUpdateTo2() {
    WriteArchive(
        "remove \"gone.txt\"\nremove \"was-file\"\nadd-dir \"new-empty/\"\n"
        "add \"updater.ini\"\npatch \"readme.patch\" \"readme.txt\"\nadd \"bin/run\"\n"
        "add \"was-file/inside\"\nadd \"was-dir\"\nadd \"new/deep/file.txt\"\n"
        "add-link \"bin/link\" \"run\"\nadd-link \"new/link\" \"../readme.txt\"\n"
        "remove \"private/key\"\nrmdir \"private/\"\nrmdir \"removed-empty/\"\n",
        {{"updater.ini", Settings("2.0")},
         {"readme.patch", MakePatch("version 1", "version 2")},
         {"bin/run", "run 2", 0755},
         {"was-file/inside", "now a directory"},
         {"was-dir", "now a file"},
         {"new/deep/file.txt", "added in 2", 0640}});
  }

  void WriteArchive(const std::string& manifest, std::vector<ArchiveItem> items) {
    items.push_back({"updatev2.manifest", manifest});
    e2e::WriteUpdateArchive(update_ + "/update.kab", items);
  }

  // Applies update.kab with the installation's own updater; the outcome
  // it wrote, which its exit status must agree with.
  std::string Update() {
    int exit_status = RunUpdater({update_, app_}, UpdaterOptions().Program(updater_)).status;
    std::string outcome = ReadFile(update_ + "/update.status");
    EXPECT_EQ(exit_status, outcome == "succeeded\n" ? 0 : 1) << outcome;
    return outcome;
  }

  Said Run(const std::string& command) {
    Said said;
    said.status = RunCommand(updater_ + " " + command + " " + app_ + " 2>&1", &said.output);
    return said;
  }

  Tree StoreSnapshot() const { return Snapshot(app_ + "/" + kStore); }

  TempDir root_;
  std::string app_ = root_ / "app";
  std::string update_ = root_ / "update";
  std::string updater_;
};

TEST_F(PreviousVersionTest, RollbackRestoresTheOldTreeExactlyAndOnlyOnce) {
  const Tree version1 = Snapshot(app_);
  WriteUpdateTo2();
  ASSERT_EQ(Update(), "succeeded\n");
  EXPECT_EQ(ReadFile(app_ + "/was-dir"), "now a file");
  EXPECT_FALSE(Exists(app_ + "/private"));
  EXPECT_EQ(Mode(app_ + "/" + kStore), S_IFDIR | 0700);

  Said rollback = Run("--rollback");
  EXPECT_EQ(rollback.status, 0) << rollback.output;
  EXPECT_EQ(rollback.output, "rolled back to 1.0\n");
  // Contents, modes (of directories too), links, empty directories; what 2
  // added is gone, and so is the store.
  EXPECT_EQ(Snapshot(app_), version1);

  Said again = Run("--rollback");
  EXPECT_EQ(again.status, 46);
  EXPECT_EQ(again.output,
            "updater: nothing to roll back to: no previous version is kept in " + app_ + "\n");
  EXPECT_EQ(Snapshot(app_), version1);
}

TEST_F(PreviousVersionTest, StatusAndConfirmFollowTheKeptVersionUntilTheNextUpdate) {
  Said nothing = Run("--status");
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.output,
            "installed: 1.0\narchives are not verified (no trusted keys)\nprevious: none (nothing "
            "to roll back to)\n");
  EXPECT_EQ(Run("--confirm").output, "nothing to confirm: no previous version is kept\n");

  WriteUpdateTo2();
  ASSERT_EQ(Update(), "succeeded\n");
  Said status = Run("--status");
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.output,
            "installed: 2.0\narchives are not verified (no trusted keys)\nprevious: "
            "1.0\nconfirmed: no\n");
  Said confirm = Run("--confirm");
  EXPECT_EQ(confirm.status, 0);
  EXPECT_EQ(confirm.output, "confirmed\n");
  EXPECT_EQ(Run("--status").output,
            "installed: 2.0\narchives are not verified (no trusted keys)\nprevious: "
            "1.0\nconfirmed: yes\n");

  // The next update replaces the kept version by its own, unconfirmed.
  const Tree version2 = [&] {
    Tree tree = Snapshot(app_);
    std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(kStore); });
    return tree;
  }();
  WriteArchive("add \"updater.ini\"\nadd \"readme.txt\"\n",
               {{"updater.ini", Settings("3.0")}, {"readme.txt", "version 3"}});
  ASSERT_EQ(Update(), "succeeded\n");
  EXPECT_EQ(Run("--status").output,
            "installed: 3.0\narchives are not verified (no trusted keys)\nprevious: "
            "2.0\nconfirmed: no\n");

  EXPECT_EQ(Run("--rollback").output, "rolled back to 2.0\n");
  EXPECT_EQ(Snapshot(app_), version2);
  EXPECT_EQ(Run("--status").output,
            "installed: 2.0\narchives are not verified (no trusted keys)\nprevious: none (nothing "
            "to roll back to)\n");
}

TEST_F(PreviousVersionTest, KeepPreviousOffKeepsNothingAndDropsAnOldStore) {
  WriteUpdateTo2();
  ASSERT_EQ(Update(), "succeeded\n");
  ASSERT_TRUE(Exists(app_ + "/" + kStore));
  WriteFile(updater_ + ".ini", Settings("2.0", "KeepPrevious=0\n"));
  WriteArchive("add \"readme.txt\"\n", {{"readme.txt", "version 3"}});
  ASSERT_EQ(Update(), "succeeded\n");

  EXPECT_FALSE(Exists(app_ + "/" + kStore));
  EXPECT_FALSE(Exists(app_ + "/readme.txt.zav-backup"));
  EXPECT_EQ(Run("--rollback").status, 46);
  EXPECT_EQ(ReadFile(app_ + "/readme.txt"), "version 3");
}

TEST_F(PreviousVersionTest, AFailedUpdateLeavesTheKeptVersionAsItWas) {
  const Tree version1 = Snapshot(app_);
  WriteUpdateTo2();
  ASSERT_EQ(Update(), "succeeded\n");
  const Tree kept = StoreSnapshot();
  // The patch does not fit the installed file: the update rolls back.
  WriteArchive("add \"updater.ini\"\nadd \"new.txt\"\npatch \"p\" \"readme.txt\"\n",
               {{"updater.ini", Settings("3.0")},
                {"new.txt", "new"},
                {"p", MakePatch("version 0", "version 3")}});
  EXPECT_EQ(Update(), "failed: 4\n");

  EXPECT_EQ(StoreSnapshot(), kept);
  EXPECT_EQ(Run("--status").output,
            "installed: 2.0\narchives are not verified (no trusted keys)\nprevious: "
            "1.0\nconfirmed: no\n");
  EXPECT_EQ(Run("--rollback").status, 0);
  EXPECT_EQ(Snapshot(app_), version1);
}

// No instruction may reach into the store, and a walk of the whole
// installation passes it by.
TEST_F(PreviousVersionTest, UpdatesLeaveTheStoreAlone) {
  WriteUpdateTo2();
  ASSERT_EQ(Update(), "succeeded\n");
  const Tree kept = StoreSnapshot();
  for (const char* manifest :
       {"add \"x\"\nremove \".zav-previous/record\"\n", "add \".zav-previous/files/x\"\n",
        "add \"x\"\nrmdir \".zav-previous/files/\"\n", "add-link \"./.zav-previous\" \"x\"\n"}) {
    SCOPED_TRACE(manifest);
    WriteArchive(manifest, {{"x", "x"}, {".zav-previous/files/x", "x"}});
    EXPECT_EQ(Update(), "failed: 5\n");
    EXPECT_EQ(StoreSnapshot(), kept);
    EXPECT_FALSE(Exists(app_ + "/x"));
  }
  // Had the walk listed the store, the update would have failed as above;
  // it removed everything else, which is now the kept version.
  WriteArchive("rmrfdir \"./\"\n", {});
  EXPECT_EQ(Update(), "succeeded\n");
  EXPECT_FALSE(Exists(app_ + "/readme.txt"));
  EXPECT_EQ(ReadFile(app_ + "/" + kStore + "/files/readme.txt"), "version 2");
}

// A background update stages a copy without the store; after the replace
// the whole old tree is the previous version.
TEST_F(PreviousVersionTest, ReinstallingTheInstalledVersionKeepsTheOlderOne) {
  const Tree version1 = Snapshot(app_);
  WriteUpdateTo2();
  ASSERT_EQ(Update(), "succeeded\n");
  const Tree kept = StoreSnapshot();
  // A repair: version 2 again, over a damaged file.
  WriteFile(app_ + "/was-dir", "damaged");
  WriteArchive("add \"updater.ini\"\nadd \"was-dir\"\n",
               {{"updater.ini", Settings("2.0")}, {"was-dir", "now a file"}});
  ASSERT_EQ(Update(), "succeeded\n");
  EXPECT_EQ(ReadFile(app_ + "/was-dir"), "now a file");
  EXPECT_EQ(StoreSnapshot(), kept);
  EXPECT_EQ(Run("--status").output,
            "installed: 2.0\narchives are not verified (no trusted keys)\nprevious: 1.0\n"
            "confirmed: no\n");

  Said rollback = Run("--rollback");
  EXPECT_EQ(rollback.output, "rolled back to 1.0\n");
  EXPECT_EQ(Snapshot(app_), version1);
}

TEST_F(PreviousVersionTest, ReplaceRequestKeepsTheOldTreeForARollback) {
  WriteUpdateTo2();
  ASSERT_EQ(Update(), "succeeded\n");  // a store, which the staged copy leaves out
  const Tree before = [&] {
    Tree tree = Snapshot(app_);
    std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(kStore); });
    return tree;
  }();
  const std::string staged = app_ + "/updated";
  WriteArchive(
      "add \"updater.ini\"\nadd \"readme.txt\"\nremove \"bin/run\"\nadd \"extra/x\"\n",
      {{"updater.ini", Settings("3.0")}, {"readme.txt", "version 3"}, {"extra/x", "new in 3"}});
  ASSERT_EQ(RunUpdater({update_, staged, "-1"}, UpdaterOptions().Program(updater_)).status, 0);
  ASSERT_EQ(ReadFile(update_ + "/update.status"), "applied\n");
  EXPECT_FALSE(Exists(staged + "/" + kStore));
  ASSERT_EQ(RunUpdater({update_, staged, "0/replace"}, UpdaterOptions().Program(updater_)).status,
            0);
  ASSERT_EQ(ReadFile(update_ + "/update.status"), "succeeded\n");
  EXPECT_FALSE(Exists(app_ + ".bak"));
  EXPECT_EQ(ReadFile(app_ + "/readme.txt"), "version 3");
  EXPECT_EQ(Run("--status").output,
            "installed: 3.0\narchives are not verified (no trusted keys)\nprevious: "
            "2.0\nconfirmed: no\n");

  Said rollback = Run("--rollback");
  EXPECT_EQ(rollback.status, 0) << rollback.output;
  EXPECT_EQ(Snapshot(app_), before);
}

// A user who may write the installation's directory plants a store of its
// own: a rollback as root must neither read from it nor write through it.
TEST_F(PreviousVersionTest, APlantedStoreIsNeverUsed) {
  const std::string outside = root_ / "outside";
  WriteFile(outside + "/secret", "root's secret", 0400);
  WriteFile(outside + "/sub/file", "root's file");
  chmod(app_.c_str(), 0777);
  // What a planted store holds: a record, and files that lead outside.
  auto plant = [&](const std::string& store) {
    if (mkdir(store.c_str(), 0700) != 0 && errno != EEXIST) return 1;
    std::string record = "zav-previous 1\nprevious 0.1\nnew 1.0\nadded readme.txt\nend\n";
    FILE* file = fopen((store + "/record").c_str(), "w");
    if (!file || fputs(record.c_str(), file) < 0 || fclose(file) != 0) return 2;
    mkdir((store + "/files").c_str(), 0755);
    if (symlink((outside + "/sub").c_str(), (store + "/files/bin").c_str()) != 0) return 3;
    return symlink((outside + "/secret").c_str(), (store + "/files/secret.txt").c_str());
  };
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a link to the user's own store",
       [&] {
         ASSERT_EQ(RunAsNobody([&] {
                     return plant(root_ / "mine/store") ||
                            symlink((root_ / "mine/store").c_str(), (app_ + "/" + kStore).c_str());
                   }),
                   0);
       }},
      {"a store the user made",
       [&] { ASSERT_EQ(RunAsNobody([&] { return plant(app_ + "/" + kStore); }), 0); }},
      {"links inside a kept store others may write",
       [&] {
         WriteArchive("add \"readme.txt\"\n", {{"readme.txt", "version 5"}});
         ASSERT_EQ(Update(), "succeeded\n");
         chmod((app_ + "/" + kStore).c_str(), 0777);
         chmod((app_ + "/" + kStore + "/files").c_str(), 0777);
         ASSERT_EQ(RunAsNobody([&] {
                     return symlink((outside + "/secret").c_str(),
                                    (app_ + "/" + kStore + "/files/planted").c_str());
                   }),
                   0);
       }},
  };
  MakeDirs(root_ / "mine");
  chown((root_ / "mine").c_str(), kNobody, kNobody);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const Tree app_before = Snapshot(app_);
    const Tree outside_before = Snapshot(outside);
    Said rollback = Run("--rollback");
    EXPECT_EQ(rollback.status, 46);
    EXPECT_NE(rollback.output.find("nothing to roll back to"), std::string::npos)
        << rollback.output;
    EXPECT_EQ(Snapshot(app_), app_before);
    EXPECT_EQ(Snapshot(outside), outside_before);
    EXPECT_EQ(Mode(outside + "/secret"), S_IFREG | 0400);
    // An update replaces whatever stands at the store's name, without
    // following it.
    WriteArchive("add \"readme.txt\"\n", {{"readme.txt", "version 9"}});
    EXPECT_EQ(Update(), "succeeded\n");
    EXPECT_EQ(Snapshot(outside), outside_before);
    EXPECT_EQ(Mode(app_ + "/" + kStore), S_IFDIR | 0700);
    EXPECT_EQ(Run("--status").status, 0);
    testing_support::RemoveTree(app_ + "/" + kStore);
  }
}

// A user who owns a directory of the installation fills a directory that
// the update turns into a file with names and link targets the manifest
// syntax treats specially. Every kept name either comes back byte for byte
// or the rollback is refused as a whole; a name never becomes an action.
class HostileKeptNamesTest : public PreviousVersionTest {
 protected:
  void SetUp() override {
    PreviousVersionTest::SetUp();
    WriteFile(app_ + "/data/sub/plain", "plain 1");
    WriteFile(app_ + "/data/evil", "#!/bin/sh\ntouch " + (root_ / "evil-ran") + "\n", 0755);
    ASSERT_EQ(chown((app_ + "/data").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown((app_ + "/data/sub").c_str(), kNobody, kNobody), 0);
  }

  // As the directory's owner: `make` in data/sub, then the update that
  // makes data/sub a file (its whole old tree is kept).
  void PlantAndUpdate(const std::function<int()>& make) {
    ASSERT_EQ(RunAsNobody(make), 0);
    WriteArchive("add \"data/sub\"\nadd \"readme.txt\"\n",
                 {{"data/sub", "now a file"}, {"readme.txt", "version 2"}});
    ASSERT_EQ(Update(), "succeeded\n");
  }

  Tree WithoutStore() const {
    Tree tree = Snapshot(app_);
    std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(kStore); });
    return tree;
  }

  std::string sub_ = app_ + "/data/sub/";
};

TEST_F(HostileKeptNamesTest, NamesTheManifestCarriesComeBackExactly) {
  const std::vector<std::string> names = {"tab\there",         "back\\slash", "ctl\x01\x1f\x7f",
                                          "not-utf8-\xff\xfe", " lead space", "trail\\"};
  PlantAndUpdate([&] {
    for (const std::string& name : names) {
      FILE* file = fopen((sub_ + name).c_str(), "w");
      if (!file || fputs(name.c_str(), file) < 0 || fclose(file) != 0) return 1;
      if (symlink(name.c_str(), (sub_ + "link-" + std::to_string(&name - names.data())).c_str()))
        return 2;
    }
    return symlink("../evil\\\t\x01\xff", (sub_ + "up").c_str()) != 0 ? 3 : 0;
  });
  // What the update replaced, as the owner left it.
  Tree expected = Snapshot(app_ + "/" + kStore + "/files/data/sub");
  ASSERT_EQ(expected.size(), 2 * names.size() + 2);

  Said rollback = Run("--rollback");
  EXPECT_EQ(rollback.status, 0) << rollback.output;
  EXPECT_EQ(Snapshot(sub_), expected);
  EXPECT_EQ(ReadFile(app_ + "/readme.txt"), "version 1");
}

TEST_F(HostileKeptNamesTest, NamesTheManifestCannotCarryAreRefusedAndChangeNothing) {
  // The injection: a target that ends its field and adds a link of root's
  // program to the owner's script.
  const std::string injection =
      "x\"\nadd-link \"bin/run\" \"../data/evil\"\nadd-link \"data/zz\" \"y";
  struct Case {
    const char* what;
    std::string name;    // made in data/sub
    std::string target;  // a link's target, or empty for a file
    std::string said;    // the escaped name in the refusal
  };
  const std::vector<Case> cases = {
      {"a link target that injects lines", "link", injection, "-> x\"\\x0aadd-link"},
      {"a link target with a carriage return", "cr", "a\rremove \"readme.txt\"", "-> a\\x0dremove"},
      {"a link target with a quote", "quote", "a\" \"b", "-> a\" \"b"},
      {"a file name with a line break", "n\nadd \"readme.txt", "", "data/sub/n\\x0aadd"},
      {"a file name with a quote", "q\" x", "", "data/sub/q\" x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlantAndUpdate([&] {
      if (!c.target.empty()) return symlink(c.target.c_str(), (sub_ + c.name).c_str());
      FILE* file = fopen((sub_ + c.name).c_str(), "w");
      return file && fclose(file) == 0 ? 0 : 1;
    });
    const Tree before = WithoutStore();
    const Tree store = Snapshot(app_ + "/" + kStore + "/files");

    Said rollback = Run("--rollback");
    EXPECT_EQ(rollback.status, 5) << rollback.output;
    EXPECT_TRUE(rollback.output.starts_with("updater: rollback refused: 5: the kept "))
        << rollback.output;
    EXPECT_NE(rollback.output.find(c.said), std::string::npos) << rollback.output;
    EXPECT_EQ(std::count(rollback.output.begin(), rollback.output.end(), '\n'), 1)
        << rollback.output;
    EXPECT_EQ(WithoutStore(), before);
    EXPECT_EQ(Snapshot(app_ + "/" + kStore + "/files"), store);
    EXPECT_EQ(Mode(app_ + "/bin/run"), S_IFREG | 0750);
    EXPECT_FALSE(Exists(app_ + "/data/zz"));

    // Back to a directory the owner may fill, and no version kept.
    testing_support::RemoveTree(app_ + "/" + kStore);
    unlink((app_ + "/data/sub").c_str());
    MakeDirs(app_ + "/data/sub");
    ASSERT_EQ(chown((app_ + "/data/sub").c_str(), kNobody, kNobody), 0);
  }
  EXPECT_FALSE(Exists(root_ / "evil-ran"));
}

}  // namespace
