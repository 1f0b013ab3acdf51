// SPDX-License-Identifier: MIT
// The updater as root against a user who owns its update directory or part
// of the installation (uid/gid 65534, in forked children that drop to it):
// planted and raced links, set-id files and swapped files in a staged copy,
// the caller's umask and an oversized manifest. Each case runs the attack
// and checks that it gained nothing.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/update_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/zdelta_builder.h"

namespace {

using e2e::ArchiveItem;
using e2e::ReadLines;
using e2e::RunUpdater;
using e2e::Snapshot;
using e2e::UpdaterResult;
using test_formats::MakePatch;
using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::RunAsNobody;
using testing_support::TempDir;
using testing_support::WriteFile;
using Tree = std::map<std::string, std::string>;

constexpr uid_t kAttacker = testing_support::kNobodyId;
// An unprivileged process that repeats its step until the test stops it.
using Attacker = testing_support::NobodyLoop;
constexpr char kSecret[] = "root-only secret 7f3a";
constexpr char kVictimText[] = "a root file nobody may change\n";
constexpr size_t kMaxManifestSize = size_t{64} << 20;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The whole tree's file contents, for "the secret is nowhere in it".
std::string AllContents(const std::string& root) {
  std::string all;
  for (const auto& [path, entry] : Snapshot(root)) all += entry + "\n";
  return all;
}

class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The attacker must reach the directories it owns.
    chmod(root_.path().c_str(), 0755);
    MakeDirs(update_);
    ASSERT_EQ(chown(update_.c_str(), kAttacker, kAttacker), 0);
    MakeDirs(app_);
    WriteFile(victim_, kVictimText, 0644);
    WriteFile(secret_, kSecret, 0600);
  }

  // update.kab, written by the attacker's application into its directory.
  void WriteArchive(const std::string& manifest, std::vector<ArchiveItem> items = {}) {
    items.push_back({"updatev2.manifest", manifest});
    e2e::WriteUpdateArchive(update_ + "/update.kab", items);
    ASSERT_EQ(chown((update_ + "/update.kab").c_str(), kAttacker, kAttacker), 0);
  }

  // As the attacker: a link at `path` to `target`.
  void PlantLink(const std::string& target, const std::string& path) {
    ASSERT_EQ(RunAsNobody([&] {
                unlink(path.c_str());  // an earlier run's file: the directory is the attacker's
                return symlink(target.c_str(), path.c_str()) == 0 ? 0 : 1;
              }),
              0)
        << path;
  }

  std::string Status() const { return ReadFile(update_ + "/update.status"); }
  std::string LogText() const { return ReadFile(update_ + "/update.log"); }

  TempDir root_;
  std::string update_ = root_ / "update";
  std::string app_ = root_ / "app";
  std::string victim_ = root_ / "victim";
  std::string secret_ = root_ / "secret";
};

// ---------------------------------------------------------------------------
// The update directory

TEST_F(HardeningTest, LinksPlantedInTheUpdateDirectoryReceiveNoWrite) {
  for (const char* name : {"update.log", "update.status", "update.manifest", "0.patch"}) {
    SCOPED_TRACE(name);
    WriteFile(app_ + "/file", "version 1");
    WriteArchive("patch \"p\" \"file\"\n", {{"p", MakePatch("version 1", "version 2")}});
    std::string planted = update_ + "/" + name;
    PlantLink(victim_, planted);

    UpdaterResult result = RunUpdater({update_, app_});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_EQ(ReadFile(app_ + "/file"), "version 2");
    EXPECT_EQ(ReadFile(victim_), kVictimText);
    EXPECT_EQ(Mode(victim_), S_IFREG | 0644);
    // The updater's own file took the link's place, or the patch is gone.
    EXPECT_TRUE(!Exists(planted) || S_ISREG(Mode(planted)));
    unlink(planted.c_str());
  }
}

TEST_F(HardeningTest, ALinkAtTheReplaceLogIsNotAppendedTo) {
  std::string staged = app_ + "/updated";
  WriteFile(app_ + "/readme.txt", "version 1");
  WriteFile(staged + "/readme.txt", "version 2");
  MakeDirs(staged + "/updates");
  ASSERT_EQ(chown((staged + "/updates").c_str(), kAttacker, kAttacker), 0);
  PlantLink(victim_, staged + "/updates/last-update.log");

  UpdaterResult result = RunUpdater({update_, staged, "0/replace"});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(app_ + "/readme.txt"), "version 2");
  EXPECT_EQ(ReadFile(victim_), kVictimText);
}

// The attacker keeps putting a link at the patch file's name: one that is
// there when the updater creates the file has root write the patch into the
// victim, one swapped in after has root read the secret as the patch.
TEST_F(HardeningTest, LinksRacedInAtAPatchFileAreNeitherWrittenNorRead) {
  WriteArchive("patch \"f.patch\" \"f\"\n", {{"f.patch", MakePatch("old f", "new f")}});
  const std::string patch = update_ + "/0.patch";
  const std::string link = update_ + "/0.patch.link";
  const std::string victim = victim_;
  const std::string secret = secret_;
  bool aim_at_victim = true;
  Attacker attacker([&] {
    symlink(aim_at_victim ? victim.c_str() : secret.c_str(), link.c_str());
    rename(link.c_str(), patch.c_str());
    aim_at_victim = !aim_at_victim;
  });

  // The race is won within a few runs where the updater follows links.
  for (int run = 0; run < 20 && !HasFailure(); ++run) {
    SCOPED_TRACE(run);
    WriteFile(app_ + "/f", "old f");
    // Keeping nothing, so that a failed run after a successful one finds
    // exactly the file it started with.
    UpdaterResult result =
        RunUpdater({update_, app_}, e2e::UpdaterOptions().Program(e2e::UpdaterKeepingNothing()));
    std::string status = Status();
    if (status == "succeeded\n") {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(ReadFile(app_ + "/f"), "new f");
    } else {
      EXPECT_EQ(result.status, 1) << status;
      EXPECT_EQ(Snapshot(app_), (Tree{{"f", "f 644 old f"}})) << status;
    }
    EXPECT_EQ(ReadFile(victim_), kVictimText);
    EXPECT_FALSE(Contains(LogText(), kSecret));
  }
}

// ---------------------------------------------------------------------------
// The caller's umask

TEST_F(HardeningTest, TheCallersUmaskMakesNothingGroupOrWorldWritable) {
  struct Case {
    mode_t caller_umask;
    mode_t installed;  // of an item stored with 0666
    mode_t own_files;  // update.log, update.status
  };
  for (Case c : {Case{0, 0644, 0644}, Case{002, 0644, 0644}, Case{077, 0600, 0600}}) {
    SCOPED_TRACE(c.caller_umask);
    testing_support::RemoveTree(app_);
    WriteArchive("add \"shared.cfg\"\n", {{"shared.cfg", "trusted settings", 0666}});
    mode_t previous = umask(c.caller_umask);
    UpdaterResult result = RunUpdater({update_, app_});
    umask(previous);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(Mode(app_ + "/shared.cfg"), S_IFREG | c.installed);
    EXPECT_EQ(Mode(update_ + "/update.log"), S_IFREG | c.own_files);
    EXPECT_EQ(Mode(update_ + "/update.status"), S_IFREG | c.own_files);
    // And so the attacker cannot change what root installed.
    std::string installed = app_ + "/shared.cfg";
    EXPECT_NE(RunAsNobody([&] {
                FILE* file = fopen(installed.c_str(), "w");
                return file && fclose(file) == 0 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(ReadFile(installed), "trusted settings");
  }
}

// ---------------------------------------------------------------------------
// The manifest's size

TEST_F(HardeningTest, AManifestAboveTheLimitIsRefusedBeforeItIsRead) {
  WriteFile(app_ + "/file", "version 1");
  // A few kilobytes of archive that decompress to one byte over the limit.
  std::string manifest = "add \"file\"\n#";
  manifest.resize(kMaxManifestSize + 1, 'x');
  std::vector<ArchiveItem> items = {{"file", "version 2"}, {"updatev2.manifest", manifest}};
  manifest.clear();
  e2e::WriteUpdateArchive(update_ + "/update.kab", items);
  items.clear();

  UpdaterResult result = RunUpdater({update_, app_});

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(Status(), "failed: 5\n");
  EXPECT_EQ(ReadFile(app_ + "/file"), "version 1");
  struct stat written;
  ASSERT_EQ(stat((update_ + "/update.manifest").c_str(), &written), 0);
  EXPECT_LE(static_cast<size_t>(written.st_size), kMaxManifestSize);
  std::vector<std::string> log = ReadLines(update_ + "/update.log");
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "DoUpdate: manifest larger than 67108864 bytes: updatev2.manifest"),
            log.end())
      << LogText();
}

// ---------------------------------------------------------------------------
// The staged copy of a background update

class StagedCopyTest : public HardeningTest {
 protected:
  void SetUp() override {
    HardeningTest::SetUp();
    WriteFile(app_ + "/readme.txt", "version 1");
    WriteArchive("add \"readme.txt\"\n", {{"readme.txt", "version 2"}});
  }
  UpdaterResult StageUpdate() { return RunUpdater({update_, staged_, "-1"}); }

  std::string staged_ = app_ + "/updated";
};

TEST_F(StagedCopyTest, SetIdBitsSurviveOnlyOnTheUpdatersOwnFiles) {
  struct Case {
    const char* path;
    uid_t owner;
    mode_t mode;
    mode_t copied;
  };
  const std::vector<Case> cases = {
      {"bin/user-suid", kAttacker, 04755, 0755},
      {"bin/user-sgid", kAttacker, 02755, 0755},
      {"updates/1/user-suid", kAttacker, 06750, 0750},
      {"bin/root-suid", 0, 04755, 04755},
      {"bin/root-sgid", 0, 02711, 02711},
  };
  for (const Case& c : cases) {
    std::string path = app_ + "/" + c.path;
    WriteFile(path, std::string("program ") + c.path);
    ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
  }

  UpdaterResult result = StageUpdate();

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Status(), "applied\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Mode(staged_ + "/" + c.path), S_IFREG | c.copied);
    EXPECT_EQ(Mode(app_ + "/" + c.path), S_IFREG | c.mode);
  }
}

TEST_F(StagedCopyTest, TheCopyLeavesTheSourcesModeAlone) {
  WriteFile(app_ + "/readonly.txt", "read-only", 0444);
  EXPECT_EQ(StageUpdate().status, 0);
  EXPECT_EQ(Mode(app_ + "/readonly.txt"), S_IFREG | 0444);
  EXPECT_EQ(Mode(staged_ + "/readonly.txt"), S_IFREG | 0444);
}

// The attacker owns a directory of the installation and keeps exchanging
// files and a directory there with links to root-only places (renameat2
// RENAME_EXCHANGE: each name is always there, as one or the other).
TEST_F(StagedCopyTest, FilesSwappedForLinksDuringTheCopyLeakNothing) {
  std::string hidden = root_ / "hidden";  // root-only, with the secret inside
  MakeDirs(hidden, 0700);
  WriteFile(hidden + "/secret.txt", kSecret, 0644);
  const std::string dir = app_ + "/user";
  constexpr int kPairs = 8;
  for (int i = 0; i < kPairs; ++i) {
    std::string name = dir + "/data" + std::to_string(i);
    WriteFile(name, "user data");
    ASSERT_EQ(symlink(secret_.c_str(), (name + ".link").c_str()), 0);
  }
  WriteFile(dir + "/sub/inner.txt", "inner");
  ASSERT_EQ(symlink(hidden.c_str(), (dir + "/sub.link").c_str()), 0);
  ASSERT_EQ(testing_support::RunCommand("chown -hR 65534:65534 '" + dir + "'"), 0);

  Attacker attacker([&] {
    for (int i = 0; i < kPairs; ++i) {
      std::string name = dir + "/data" + std::to_string(i);
      renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, (name + ".link").c_str(), RENAME_EXCHANGE);
    }
    renameat2(AT_FDCWD, (dir + "/sub").c_str(), AT_FDCWD, (dir + "/sub.link").c_str(),
              RENAME_EXCHANGE);
  });

  // Every run gives the exchanges many chances to fall between the copy's
  // look at an entry and its open.
  for (int run = 0; run < 10 && !HasFailure(); ++run) {
    SCOPED_TRACE(run);
    UpdaterResult result = StageUpdate();
    std::string status = Status();
    EXPECT_TRUE(status == "applied\n" || status.starts_with("failed: ")) << status;
    EXPECT_EQ(result.status, status == "applied\n" ? 0 : 1);
    if (Exists(staged_)) {
      EXPECT_FALSE(Contains(AllContents(staged_), kSecret));
    }
    EXPECT_FALSE(Contains(LogText(), kSecret));
  }
}

// ---------------------------------------------------------------------------
// The environment of a privileged run

// The user who starts the updater through a helper that keeps its
// environment (sudo -E) names its own toolkit modules, engines, rc files
// and converters. Run as root, the updater unsets them before the toolkit
// starts, so neither it nor the application it relaunches sees them; the
// user's own unprivileged run keeps its environment.
TEST_F(HardeningTest, APrivilegedRunClearsWhatWouldLoadTheCallersCode) {
  const std::string mine = root_ / "mine";
  MakeDirs(mine);
  ASSERT_EQ(chown(mine.c_str(), kAttacker, kAttacker), 0);
  ASSERT_EQ(RunAsNobody([&] {
              FILE* module = fopen((mine + "/libevil.so").c_str(), "w");
              return module && fclose(module) == 0 ? 0 : 1;
            }),
            0);
  const std::vector<std::string> untrusted = {"GTK_MODULES=" + mine + "/libevil.so",
                                              "GTK_PATH=" + mine,
                                              "GTK2_RC_FILES=" + mine + "/rc",
                                              "GTK_IM_MODULE_FILE=" + mine + "/im",
                                              "GDK_PIXBUF_MODULE_FILE=" + mine + "/loaders",
                                              "GIO_MODULE_DIR=" + mine,
                                              "GIO_EXTRA_MODULES=" + mine,
                                              "GSETTINGS_BACKEND=evil",
                                              "G_MESSAGES_DEBUG=all",
                                              "GCONV_PATH=" + mine,
                                              "LD_PRELOAD=" + mine + "/libevil.so",
                                              "XDG_DATA_DIRS=" + mine,
                                              "XDG_CONFIG_HOME=" + mine};
  const std::vector<std::string> kept = {"LANG=C.UTF-8", "ZAV_TEST_KEPT=yes"};
  std::string names;
  for (const std::string& entry : untrusted) names += entry.substr(0, entry.find('=')) + " ";
  names += "LANG ZAV_TEST_KEPT HOME";
  const std::string record = root_ / "record";
  auto run = [&](uid_t uid) {
    unlink(record.c_str());
    WriteArchive("add \"a\"\n", {{"a", "a"}});
    e2e::UpdaterOptions options;
    for (const std::string& entry : untrusted) options.Env(entry);
    for (const std::string& entry : kept) options.Env(entry);
    options.Env("HOME=" + mine)
        .Env("RELAUNCH_RECORD=" + record)
        .Env("RELAUNCH_RECORD_NAMES=" + names);
    if (uid) options.As(uid);
    EXPECT_EQ(
        RunUpdater({update_, app_, "0", root_.path(), RELAUNCH_RECORDER_PATH}, options).status, 0);
    EXPECT_EQ(Status(), "succeeded\n");
    return ReadLines(record);
  };
  auto has = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };

  std::vector<std::string> as_root = run(0);
  for (const std::string& entry : untrusted) {
    EXPECT_TRUE(has(as_root, entry.substr(0, entry.find('=')) + " unset")) << entry;
  }
  for (const std::string& entry : kept) EXPECT_TRUE(has(as_root, entry)) << entry;
  EXPECT_TRUE(has(as_root, "HOME=/root"));

  // The same start by the user itself is no privileged run.
  testing_support::RemoveTree(app_);
  MakeDirs(app_);
  ASSERT_EQ(chown(app_.c_str(), kAttacker, kAttacker), 0);
  ASSERT_EQ(chmod(root_.path().c_str(), 0777), 0);
  std::vector<std::string> as_user = run(kAttacker);
  for (const std::string& entry : untrusted) EXPECT_TRUE(has(as_user, entry)) << entry;
  EXPECT_TRUE(has(as_user, "HOME=" + mine));
}

// ---------------------------------------------------------------------------
// The installation's lock

// Any user who can read the installation's directory could hold a lock on
// it forever. The updater's lock is a file nobody else can open: the user
// holding the directory (and trying the lock file) stops no update.
TEST_F(HardeningTest, NobodyElseCanHoldTheLock) {
  WriteFile(app_ + "/a", "a 1");
  struct stat status;
  ASSERT_EQ(stat(app_.c_str(), &status), 0);
  const std::string lock = "/run/zav-updater/" + std::to_string(status.st_dev) + "-" +
                           std::to_string(status.st_ino) + ".lock";
  WriteArchive("add \"a\"\n", {{"a", "a 2"}});
  ASSERT_EQ(RunUpdater({update_, app_}).status, 0);  // the lock file is made
  ASSERT_TRUE(Exists(lock));
  EXPECT_EQ(Mode(lock), S_IFREG | 0600);
  EXPECT_EQ(Mode("/run/zav-updater"), S_IFDIR | 0700);
  const std::string app = app_;
  Attacker holder([app] {
    static int held = -1;
    if (held < 0) {
      held = open(app.c_str(), O_RDONLY | O_DIRECTORY);
      if (held >= 0) flock(held, LOCK_EX);
    }
    usleep(1000);
  });
  // Until the user holds the directory's lock.
  for (int tries = 0; tries < 500; ++tries) {
    int probe = open(app_.c_str(), O_RDONLY | O_DIRECTORY);
    bool taken = flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(probe);
    if (taken) break;
    usleep(10000);
  }
  EXPECT_EQ(RunAsNobody([&] {
              int fd = open(lock.c_str(), O_RDONLY);
              return fd < 0 && errno == EACCES ? 0 : 1;
            }),
            0);
  WriteArchive("add \"a\"\n", {{"a", "a 3"}});
  UpdaterResult result = RunUpdater({update_, app_});
  EXPECT_EQ(result.status, 0) << result.error_output;
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(app_ + "/a"), "a 3");
}

}  // namespace
