// SPDX-License-Identifier: MIT
// The updater run as root against what an ordinary user controls: a
// directory inside the installation, the update directory and the archive
// in it. The attacker's steps run as uid 65534; every attack must end in a
// failed (or harmless) update with nothing outside the installation
// touched and the installation as it was.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/update_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/zdelta_builder.h"

namespace {

using e2e::ArchiveItem;
using e2e::HasLineMatching;
using e2e::HasLineStartingWith;
using e2e::ReadLines;
using e2e::RunUpdater;
using e2e::Snapshot;
using test_formats::ControlBytes;
using test_formats::MakeHeader;
using test_formats::MakePatch;
using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::RunAsNobody;
using testing_support::TempDir;
using testing_support::WriteFile;
using Tree = std::map<std::string, std::string>;

constexpr uid_t kNobody = testing_support::kNobodyId;

// root/app: the installation (root's), with app/shared owned by the user;
// root/update: the user's update directory; root/outside: root's files
// that no update may touch.
class HostileTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(root_.path().c_str(), 0755);
    WriteFile(app_ + "/a.txt", "a 1");
    WriteFile(app_ + "/shared/old.txt", "old");
    WriteFile(outside_ + "/secret", "root's secret", 0400);
    WriteFile(outside_ + "/sub/file", "root's file");
    MakeDirs(update_);
    ASSERT_EQ(chown((app_ + "/shared").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(update_.c_str(), kNobody, kNobody), 0);
  }

  // The user writes update.kab into the update directory.
  void AttackerWritesArchive(const std::string& manifest, std::vector<ArchiveItem> items = {}) {
    items.push_back({"updatev2.manifest", manifest});
    ASSERT_EQ(RunAsNobody([&] {
                e2e::WriteUpdateArchive(update_ + "/update.kab", items);
                return 0;
              }),
              0);
  }

  // The user plants a link in the directory it owns.
  void AttackerLinks(const std::string& target, const std::string& name) {
    ASSERT_EQ(RunAsNobody([&] { return symlink(target.c_str(), (app_ + "/" + name).c_str()); }), 0)
        << name;
  }

  int UpdateAsRoot() { return RunUpdater({update_, app_}).status; }
  std::string Status() const { return ReadFile(update_ + "/update.status"); }
  std::vector<std::string> Log() const { return ReadLines(update_ + "/update.log"); }

  TempDir root_;
  std::string app_ = root_ / "app";
  std::string update_ = root_ / "update";
  std::string outside_ = root_ / "outside";
};

// A link in a directory the user owns leads out of the installation; each
// instruction through it must fail the update, which rolls back the add
// before it.
TEST_F(HostileTreeTest, ALinkOutOfTheInstallationFailsTheUpdate) {
  struct Case {
    const char* instruction;
    int code;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"add \"shared/plugins/x\"\n", 7,
       "add: path leads outside the installation: shared/plugins/x"},
      {"remove \"shared/plugins/secret\"\n", 7,
       "remove: path leads outside the installation: shared/plugins/secret"},
      {"rmrfdir \"shared/plugins/sub/\"\n", 42,
       "add_dir_entries: path leads outside the installation: shared/plugins/sub"},
      {"patch \"p.patch\" \"shared/plugins/secret\"\n", 6,
       "patch: path leads outside the installation: shared/plugins/secret"},
  };
  AttackerLinks(outside_, "shared/plugins");
  const Tree app_before = Snapshot(app_);
  const Tree outside_before = Snapshot(outside_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instruction);
    AttackerWritesArchive(std::string("add \"a.txt\"\n") + c.instruction,
                          {{"a.txt", "a 2"}, {"p.patch", MakePatch("root's secret", "changed")}});
    EXPECT_EQ(UpdateAsRoot(), 1);
    EXPECT_EQ(Status(), "failed: " + std::to_string(c.code) + "\n");
    EXPECT_TRUE(HasLineStartingWith(Log(), c.log));
    EXPECT_EQ(Snapshot(app_), app_before);
    EXPECT_EQ(Snapshot(outside_), outside_before);
  }
}

// A backup name planted as a link to a root-only file, and a dangling link
// where a new file goes: the update replaces both links and follows
// neither, and the root-only file keeps its mode.
TEST_F(HostileTreeTest, PlantedLinksAreReplacedNeverFollowed) {
  AttackerLinks(outside_ + "/secret", "shared/old.txt.zav-backup");
  AttackerLinks(outside_ + "/created", "shared/new.txt");
  const Tree outside_before = Snapshot(outside_);
  AttackerWritesArchive("remove \"shared/old.txt\"\nadd \"shared/new.txt\"\n",
                        {{"shared/new.txt", "new"}});

  EXPECT_EQ(UpdateAsRoot(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(Snapshot(outside_), outside_before);
  EXPECT_EQ(Mode(outside_ + "/secret"), S_IFREG | 0400);
  EXPECT_EQ(Mode(app_ + "/shared/new.txt"), S_IFREG | 0644);
  EXPECT_EQ(ReadFile(app_ + "/shared/new.txt"), "new");
  EXPECT_FALSE(Exists(app_ + "/shared/old.txt"));
  EXPECT_FALSE(Exists(app_ + "/shared/old.txt.zav-backup"));
  EXPECT_FALSE(Exists(app_ + "/shared/new.txt.zav-backup"));
}

// What applications ship: links inside the installation keep working for
// every kind of instruction.
TEST_F(HostileTreeTest, LinksInsideTheInstallationKeepWorking) {
  WriteFile(app_ + "/lib-1.0/old.so", "old so");
  WriteFile(app_ + "/lib-1.0/main.so", "main 1");
  WriteFile(app_ + "/lib-1.0/gone/x", "x");
  ASSERT_EQ(symlink("lib-1.0", (app_ + "/lib").c_str()), 0);
  ASSERT_EQ(symlink("../lib", (app_ + "/shared/lib").c_str()), 0);
  AttackerWritesArchive(
      "add \"lib/new.so\"\nremove \"shared/lib/old.so\"\npatch \"main.patch\" \"lib/main.so\"\n"
      "rmrfdir \"shared/lib/gone/\"\n",
      {{"lib/new.so", "new so"}, {"main.patch", MakePatch("main 1", "main 2")}});

  EXPECT_EQ(UpdateAsRoot(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(app_ + "/lib-1.0/new.so"), "new so");
  EXPECT_EQ(ReadFile(app_ + "/lib-1.0/main.so"), "main 2");
  EXPECT_FALSE(Exists(app_ + "/lib-1.0/old.so"));
  EXPECT_FALSE(Exists(app_ + "/lib-1.0/gone"));
  EXPECT_EQ(Mode(app_ + "/lib"), S_IFLNK | 0777);
}

// The user's archive holds patches that lie about their output: one that
// declares 2 GiB in 48 bytes, one that decompresses to far more than its
// header allows. Both fail as malformed patches before writing the output.
TEST_F(HostileTreeTest, PatchesThatLieAboutTheirSizeFailAsMalformed) {
  WriteFile(app_ + "/a.bin", "a binary");
  const std::string two_gib =
      MakeHeader(8, 0, 0x80000000u, 12, 0, 4) + ControlBytes({{0, 4, 0}}) + "XXXX";
  ASSERT_EQ(two_gib.size(), 48u);
  const std::string bomb = MakeHeader(8, 0, 4, 12, 0, 4) + ControlBytes({{0, 4, 0}}) + "XXXX" +
                           std::string(8 << 20, '\0');
  struct Case {
    const char* name;
    std::string patch;
    std::string log;
  };
  const Tree before = Snapshot(app_);
  for (const Case& c :
       std::vector<Case>{{"declares 2 GiB", two_gib, "EXECUTE PATCH a.bin"},
                         {"larger than its header", bomb,
                          "patch item larger than its header allows: a.patch, allowed: 48"}}) {
    SCOPED_TRACE(c.name);
    AttackerWritesArchive("add \"a.txt\"\npatch \"a.patch\" \"a.bin\"\n",
                          {{"a.txt", "a 2"}, {"a.patch", c.patch}});
    EXPECT_EQ(UpdateAsRoot(), 1);
    EXPECT_EQ(Status(), "failed: 41\n");
    EXPECT_TRUE(HasLineStartingWith(Log(), c.log));
    EXPECT_EQ(Snapshot(app_), before);
    EXPECT_FALSE(Exists(update_ + "/0.patch"));
  }
}

// The installation on a small file system of its own (a 72 MiB tmpfs: the
// reserve is 64 MiB), so that a full disk is real.
class FullDiskTest : public HostileTreeTest {
 protected:
  void SetUp() override {
    MakeDirs(fs_);
    if (mount("zav-test", fs_.c_str(), "tmpfs", 0, "size=72m,mode=0755") != 0) {
      GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
    }
    mounted_ = true;
    app_ = fs_ + "/app";
    HostileTreeTest::SetUp();
  }
  void TearDown() override {
    if (mounted_) umount2(fs_.c_str(), MNT_DETACH);
  }

  uint64_t FreeBytes() const {
    struct statvfs figures;
    statvfs(fs_.c_str(), &figures);
    return uint64_t{figures.f_bavail} * figures.f_frsize;
  }

  std::string fs_ = root_ / "fs";
  bool mounted_ = false;
};

// A few kilobytes of archive would write 16 MiB of zeros: the extraction stops at
// the reserve, the update fails with a write error and the rollback gives
// the space back. A patch that declares more than fits is refused before a
// byte of it is written.
TEST_F(FullDiskTest, AnUpdateNeverFillsTheDisk) {
  WriteFile(app_ + "/a.bin", "a binary");
  const Tree before = Snapshot(app_);
  const uint64_t free_before = FreeBytes();
  struct Case {
    const char* name;
    std::string manifest;
    std::vector<ArchiveItem> items;
    std::string log;  // a regular expression for a whole line
  };
  const std::string zeros(16 << 20, '\0');
  for (const Case& c : std::vector<Case>{
           {"extraction",
            "add \"a.txt\"\nadd \"zeros.bin\"\n",
            {{"zeros.bin", zeros}},
            R"(not enough disk space: zeros\.bin, needed: \d+, free: \d+, reserve: 67108864)"},
           {"patch output",
            "add \"a.txt\"\npatch \"a.patch\" \"a.bin\"\n",
            {{"a.patch", MakePatch("a binary", "a binary" + zeros)}},
            R"(not enough disk space: a\.bin, needed: )" + std::to_string(zeros.size() + 8) +
                R"(, free: \d+, reserve: 67108864)"}}) {
    SCOPED_TRACE(c.name);
    std::vector<ArchiveItem> items = c.items;
    items.push_back({"a.txt", "a 2"});
    AttackerWritesArchive(c.manifest, items);
    EXPECT_EQ(UpdateAsRoot(), 1);
    EXPECT_EQ(Status(), "failed: 7\n");
    EXPECT_TRUE(HasLineMatching(Log(), c.log));
    EXPECT_EQ(Snapshot(app_), before);
    EXPECT_EQ(FreeBytes(), free_before);
  }
}

// An archive that names the updater's own state: had `.zav-replacing` been
// written, every later start would take it for a finished directory swap
// and remove root's app.bak. Each is refused as a parse error before
// anything changes, and a second start leaves app.bak alone too.
TEST_F(HostileTreeTest, AnArchiveCannotWriteTheUpdatersOwnNames) {
  WriteFile(root_ / "app.bak/kept", "root's old tree");
  const Tree bak_before = Snapshot(root_ / "app.bak");
  const Tree app_before = Snapshot(app_);
  for (const char* name : {".zav-replacing", ".zav-journal", ".zav-previous/record",
                           "updated/bin/app", "a.txt.zav-backup", "shared/x.zav-backup"}) {
    SCOPED_TRACE(name);
    AttackerWritesArchive(std::string("add \"a.txt\"\nadd \"") + name + "\"\n",
                          {{"a.txt", "a 2"}, {name, "zav-replacing 1\n"}});
    EXPECT_EQ(UpdateAsRoot(), 1);
    EXPECT_EQ(Status(), "failed: 5\n");
    EXPECT_TRUE(HasLineStartingWith(
        Log(), std::string("get_valid_path: the updater keeps this name for itself: ") + name));
    EXPECT_EQ(Snapshot(app_), app_before);
    AttackerWritesArchive("add \"a.txt\"\n", {{"a.txt", "a 1"}});
    EXPECT_EQ(UpdateAsRoot(), 0);
    EXPECT_EQ(Snapshot(root_ / "app.bak"), bak_before);
    testing_support::RemoveTree(app_ + "/.zav-previous");
  }
}

// A journal of an interrupted update is the updater's own: one the user
// planted (its own file, one others may write, a link) is refused before
// anything is done (by an update's start, --recover and --rollback alike),
// and one whose paths lead out of the installation, by name or through the
// user's link, moves or removes nothing outside.
TEST_F(HostileTreeTest, RecoveryTrustsOnlyItsOwnJournalAndStaysInside) {
  const std::string journal = app_ + "/.zav-journal";
  const std::string escaping =
      "zav-journal 1\nfile 0 0 0 ../outside/secret\ndir ../outside/sub\nfile 0 0 0 "
      "shared/plugins/sub/file\ndir shared/plugins/sub\nend\n";
  // Files the user owns, and a link leading out of its directory.
  MakeDirs(root_ / "mine");
  ASSERT_EQ(chown((root_ / "mine").c_str(), kNobody, kNobody), 0);
  AttackerLinks(outside_, "shared/plugins");
  auto write_as = [&](uid_t uid, const std::string& path, const std::string& text, mode_t mode) {
    return testing_support::RunInChild([&] {
      if (uid && (setgid(uid) != 0 || setuid(uid) != 0)) return 1;
      FILE* file = fopen(path.c_str(), "w");
      if (!file || fputs(text.c_str(), file) < 0 || fclose(file) != 0) return 2;
      return chmod(path.c_str(), mode) == 0 ? 0 : 3;
    });
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string refusal;  // empty: the journal is used, its escaping paths are not
  };
  const std::vector<Case> cases = {
      {"the user's own journal", [&] { ASSERT_EQ(write_as(kNobody, journal, escaping, 0644), 0); },
       "it is not owned by the updater's user"},
      {"a journal others may write", [&] { ASSERT_EQ(write_as(0, journal, escaping, 0666), 0); },
       "others may write it"},
      {"a link to the user's file",
       [&] {
         ASSERT_EQ(write_as(kNobody, root_ / "mine/journal", escaping, 0644), 0);
         ASSERT_EQ(RunAsNobody(
                       [&] { return symlink((root_ / "mine/journal").c_str(), journal.c_str()); }),
                   0);
       },
       "it is a link"},
      {"a FIFO that would never end",
       [&] { ASSERT_EQ(RunAsNobody([&] { return mkfifo(journal.c_str(), 0644); }), 0); },
       "it is not a regular file"},
      {"paths that name a place above the installation",
       [&] { ASSERT_EQ(write_as(0, journal, escaping, 0644), 0); },
       "it is not a journal this updater can read"},
      {"paths through a link that leads out",
       [&] {
         ASSERT_EQ(write_as(0, journal,
                            "zav-journal 1\nfile 0 0 0 shared/plugins/secret\ndir "
                            "shared/plugins/sub\nend\n",
                            0644),
                   0);
       },
       ""},
  };
  chmod(app_.c_str(), 0777);  // the user may write the installation's directory
  const Tree outside_before = Snapshot(outside_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    const Tree app_before = Snapshot(app_);
    AttackerWritesArchive("add \"a.txt\"\n", {{"a.txt", "a 2"}});
    e2e::UpdaterResult result = RunUpdater({update_, app_});
    EXPECT_EQ(Snapshot(outside_), outside_before);
    EXPECT_EQ(Mode(outside_ + "/secret"), S_IFREG | 0400);
    if (c.refusal.empty()) {
      EXPECT_EQ(result.status, 0) << result.error_output;
      EXPECT_EQ(ReadFile(app_ + "/a.txt"), "a 2");
      EXPECT_FALSE(Exists(journal));
      WriteFile(app_ + "/a.txt", "a 1");
      testing_support::RemoveTree(app_ + "/.zav-previous");
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(Status(), "failed: 44\n");
    const std::string line = "journal: refused: " + journal + ": " + c.refusal;
    EXPECT_TRUE(HasLineStartingWith(Log(), line)) << ReadFile(update_ + "/update.log");
    EXPECT_NE(result.error_output.find("is refused: " + c.refusal), std::string::npos)
        << result.error_output;
    EXPECT_EQ(Snapshot(app_), app_before);
    // The commands that recover on their own refuse it the same way, with
    // the code as their exit status.
    for (const auto& [option, last_line] :
         {std::pair<std::string, std::string>{"--recover",
                                              "updater: recovery of " + app_ + " failed (44)\n"},
          {"--rollback",
           "updater: rollback failed: 44: an interrupted update could not be recovered\n"}}) {
      SCOPED_TRACE(option);
      unlink(journal.c_str());
      c.plant();
      const Tree planted = Snapshot(app_);
      result = RunUpdater({option, app_});
      EXPECT_EQ(result.status, 44);
      EXPECT_NE(result.error_output.find("updater: the journal " + journal +
                                         " is refused: " + c.refusal + "; nothing was recovered\n"),
                std::string::npos)
          << result.error_output;
      EXPECT_TRUE(result.error_output.ends_with(last_line)) << result.error_output;
      EXPECT_EQ(Snapshot(app_), planted);
      EXPECT_EQ(Snapshot(outside_), outside_before);
    }
    unlink(journal.c_str());
  }
}

}  // namespace
