// SPDX-License-Identifier: MIT
// The updater's check of update.kab against the [Update] settings beside
// it: signatures by trusted keys (made by an independent signer), channel
// and version, and that a refused archive changes nothing but the status
// and the log. The updater is copied into a scratch directory so that each
// test has its own settings file beside it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "gtest/gtest.h"
#include "tests/e2e/update_fixture.h"
#include "tests/support/ed25519_reference.h"
#include "tests/support/format_bytes.h"
#include "tests/support/kab_builder.h"
#include "tests/support/test_support.h"

namespace {

using e2e::Snapshot;
using e2e::UpdaterOptions;
using reference_signing::PublicKey;
using reference_signing::Seed;
using test_formats::Be32;
using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using Tree = std::map<std::string, std::string>;

Seed SeedOf(unsigned char fill) {
  Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(fill * 3 + i);
  return seed;
}

// The update's one action and its item: app.txt gets `content`.
std::vector<test_formats::ArchiveItem> Items(const std::string& content) {
  return {{"updatev2.manifest", test_formats::Bzip2("type \"partial\"\nadd \"app.txt\"\n")},
          {"app.txt", test_formats::Bzip2(content)}};
}

class SignedUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(bin_);
    MakeDirs(update_);
    WriteFile(app_ + "/app.txt", "old");
    std::filesystem::copy_file(UPDATER_PATH, updater_);
  }

  void Settings(const std::vector<PublicKey>& keys, const std::string& channels = "",
                const std::string& version = "") {
    std::string text = "[Strings]\nTitle=t\nInfo=i\n[Update]\nPublicKeys=";
    for (size_t i = 0; i < keys.size(); ++i) {
      text += (i ? " , " : "") + reference_signing::Base64(keys[i]);
    }
    text += "\nChannels=" + channels + "\nVersion=" + version + "\n";
    WriteFile(updater_ + ".ini", text);
  }

  // An archive with one reserved entry per key in `reserved`, signed by the
  // seeds in `signers`, carrying `channel` and `version`.
  std::string Archive(const std::vector<PublicKey>& reserved, const std::vector<Seed>& signers,
                      const std::string& channel = "release", const std::string& version = "2.0",
                      const std::string& content = "new") {
    std::vector<std::string> entries;
    for (const PublicKey& key : reserved) entries.push_back(reference_signing::SignatureEntry(key));
    std::string archive = test_formats::EntriesArchive(entries, Items(content), channel, version);
    for (const Seed& seed : signers) archive = reference_signing::Sign(archive, seed);
    return archive;
  }

  e2e::UpdaterResult Update() {
    return e2e::RunUpdater({update_, app_}, UpdaterOptions().Program(updater_));
  }

  // Runs the update of `archive` and expects it refused with `code`: the
  // installation as it was, the update directory as it was but for the
  // status and the log, and a log line that starts with `reason`.
  void ExpectRefused(const std::string& archive, int code, const std::string& reason) {
    WriteFile(update_ + "/update.kab", archive);
    const Tree app_before = Snapshot(app_);
    const Tree update_before = WithoutOutcome(Snapshot(update_));
    EXPECT_EQ(Update().status, 1);
    EXPECT_EQ(ReadFile(update_ + "/update.status"), "failed: " + std::to_string(code) + "\n");
    EXPECT_EQ(Snapshot(app_), app_before);
    EXPECT_EQ(WithoutOutcome(Snapshot(update_)), update_before);
    EXPECT_TRUE(LogHasLineStartingWith(reason)) << ReadFile(update_ + "/update.log");
  }

  static Tree WithoutOutcome(Tree tree) {
    tree.erase("update.status");
    tree.erase("update.log");
    return tree;
  }

  void ExpectApplied(const std::string& archive) {
    WriteFile(update_ + "/update.kab", archive);
    EXPECT_EQ(Update().status, 0);
    EXPECT_EQ(ReadFile(update_ + "/update.status"), "succeeded\n");
    EXPECT_EQ(ReadFile(app_ + "/app.txt"), "new");
  }

  bool LogHasLineStartingWith(const std::string& start) {
    return e2e::HasLineStartingWith(e2e::ReadLines(update_ + "/update.log"), start);
  }

  TempDir root_;
  const std::string bin_ = root_ / "bin";
  const std::string updater_ = bin_ + "/updater";
  const std::string app_ = root_ / "app";
  const std::string update_ = root_ / "update";
  const Seed old_seed_ = SeedOf(1);
  const Seed new_seed_ = SeedOf(2);
  const PublicKey old_key_ = reference_signing::PublicKeyOf(old_seed_);
  const PublicKey new_key_ = reference_signing::PublicKeyOf(new_seed_);
  const PublicKey stranger_ = reference_signing::PublicKeyOf(SeedOf(3));
};

TEST_F(SignedUpdateTest, ArchiveSignedByATrustedKeyIsApplied) {
  Settings({stranger_, old_key_}, "beta, release", "2.0");
  ExpectApplied(Archive({old_key_}, {old_seed_}));
  EXPECT_TRUE(LogHasLineStartingWith("archive signed by the trusted key " +
                                     reference_signing::Base64(old_key_)));
}

TEST_F(SignedUpdateTest, DuringARotationEitherKeyIsEnough) {
  for (const PublicKey& trusted : {old_key_, new_key_}) {
    WriteFile(app_ + "/app.txt", "old");
    Settings({trusted});
    ExpectApplied(Archive({old_key_, new_key_}, {old_seed_, new_seed_}));
  }
}

TEST_F(SignedUpdateTest, ArchivesWithoutAValidTrustedSignatureAreRefused) {
  Settings({old_key_, new_key_}, "release", "1.0");
  const std::string good = Archive({old_key_}, {old_seed_});
  const size_t sig = 20;  // the only entry
  const size_t block = sig + 104 + 4;
  const size_t items = block + 104;
  struct Case {
    const char* what;
    std::function<std::string()> archive;
    const char* reason;
  };
  auto flipped = [&](size_t at) {
    std::string a = good;
    a[at] = static_cast<char>(a[at] ^ 0x20);
    return a;
  };
  const std::vector<Case> cases = {
      {"no signature", [&] { return Archive({}, {}); }, "archive refused: no signature"},
      {"unknown key", [&] { return Archive({stranger_}, {SeedOf(3)}); },
       "archive refused: unknown key"},
      {"reserved, never signed", [&] { return Archive({old_key_}, {}); },
       "archive refused: bad signature"},
      {"archive size in the header", [&] { return flipped(12); }, "archive refused: bad signature"},
      {"magic", [&] { return flipped(1); }, "archive refused: damaged signature area"},
      {"signature bytes", [&] { return flipped(sig + 8 + 40); }, "archive refused: bad signature"},
      {"index", [&] { return flipped(good.size() - 3); }, "archive refused: bad signature"},
      {"item data", [&] { return flipped(items + 30); }, "archive refused: bad signature"},
      {"product block", [&] { return flipped(block + 10); }, "archive refused: bad signature"},
      {"truncated", [&] { return good.substr(0, good.size() - 1); },
       "archive refused: bad signature"},
      {"signature entry of the wrong length",
       [&] {
         std::vector<std::string> entries = {reference_signing::SignatureEntry(old_key_),
                                             Be32(0x45443235) + Be32(64) + std::string(64, '\0')};
         return reference_signing::Sign(
             test_formats::EntriesArchive(entries, Items("new"), "release", "2.0"), old_seed_);
       },
       "archive refused: damaged signature area"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectRefused(c.archive(), 24, c.reason);
  }
  // The untouched archive passes the same check.
  ExpectApplied(good);
}

TEST_F(SignedUpdateTest, ChannelAndVersionAreCheckedAfterTheSignature) {
  Settings({old_key_}, "beta, release", "2.0");
  ExpectRefused(Archive({old_key_}, {old_seed_}, "nightly", "3.0"), 22,
                "archive refused: its channel");
  ExpectRefused(Archive({old_key_}, {old_seed_}, "release", "1.9"), 23,
                "archive refused: its version is older");
  ExpectRefused(test_formats::PlainArchive(Items("new")), 24, "archive refused: no signature");
  ExpectApplied(Archive({old_key_}, {old_seed_}, "beta", "2.0"));
}

TEST_F(SignedUpdateTest, WithoutKeysChannelAndVersionStillCount) {
  Settings({}, "", "2.0");
  ExpectRefused(Archive({}, {}, "release", "1.9"), 23, "archive refused: its version is older");
  EXPECT_TRUE(LogHasLineStartingWith("archive not verified: no trusted keys"));
  ExpectApplied(Archive({}, {}, "release", "2.1"));
}

TEST_F(SignedUpdateTest, UnreadableTrustedKeysRefuseEveryArchive) {
  WriteFile(updater_ + ".ini",
            "[Update]\nPublicKeys=" + reference_signing::Base64(old_key_) + ",not-a-key\n");
  ExpectRefused(Archive({old_key_}, {old_seed_}), 24,
                "archive refused: the trusted keys cannot be read");
}

TEST_F(SignedUpdateTest, BackgroundUpdateIsCheckedBeforeTheInstallationIsCopied) {
  Settings({old_key_});
  WriteFile(update_ + "/update.kab", Archive({}, {}));
  const std::string staged = app_ + "/updated";
  e2e::UpdaterResult result =
      e2e::RunUpdater({update_, staged, "-1"}, UpdaterOptions().Program(updater_));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ReadFile(update_ + "/update.status"), "failed: 24\n");
  EXPECT_FALSE(Exists(staged + "/app.txt"));
}

// An unprivileged user who may write update.kab rewrites it in place, in
// a loop, between a validly signed archive and an unsigned one of the same
// size and layout, while the updater runs. The updater must only ever
// install what was signed.
TEST_F(SignedUpdateTest, ArchiveRewrittenDuringTheUpdateNeverInstallsUnsignedBytes) {
  Settings({old_key_});
  const std::string signed_content(4096, 'S');
  const std::string evil_content(4096, 'E');
  const std::string good = Archive({old_key_}, {old_seed_}, "release", "2.0", signed_content);
  std::string evil = Archive({old_key_}, {}, "release", "2.0", evil_content);
  ASSERT_EQ(good.size(), evil.size());
  evil.replace(0, 20 + 104, good.substr(0, 20 + 104));  // the good signature, for the wrong bytes
  const std::string archive = update_ + "/update.kab";
  WriteFile(archive, good);
  ASSERT_EQ(chown(archive.c_str(), testing_support::kNobodyId, testing_support::kNobodyId), 0);
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);  // the writer must reach the archive

  testing_support::NobodyLoop writer([&archive, &evil, &good] {
    int fd = open(archive.c_str(), O_WRONLY);
    if (fd < 0) _exit(3);
    while (true) {
      if (pwrite(fd, evil.data(), evil.size(), 0) < 0) _exit(4);
      if (pwrite(fd, good.data(), good.size(), 0) < 0) _exit(4);
    }
  });
  int applied = 0;
  for (int run = 0; run < 6; ++run) {
    WriteFile(app_ + "/app.txt", "old");
    e2e::UpdaterResult result = Update();
    const std::string status = ReadFile(update_ + "/update.status");
    const std::string installed = ReadFile(app_ + "/app.txt");
    EXPECT_NE(installed, evil_content) << "run " << run;
    if (status == "succeeded\n") {
      ++applied;
      EXPECT_EQ(installed, signed_content) << "run " << run;
    } else {
      EXPECT_EQ(status, "failed: 24\n") << "run " << run;
      EXPECT_EQ(installed, "old") << "run " << run;
    }
    EXPECT_EQ(result.status, status == "succeeded\n" ? 0 : 1);
  }
  RecordProperty("applied", applied);
}

// The owner of the update directory makes update.kab something without an
// end (a link to /dev/zero, a FIFO) or a link to a good archive elsewhere.
// The updater reads (with trusted keys: copies) only a regular file it
// opened without following a link: each fails before anything is read or
// changed, with keys and without.
TEST_F(SignedUpdateTest, OnlyARegularArchiveFileIsRead) {
  chmod(root_.path().c_str(), 0755);  // the user reaches its directories
  const std::string elsewhere = root_ / "elsewhere.kab";
  WriteFile(elsewhere, Archive({old_key_}, {old_seed_}));
  ASSERT_EQ(chown(update_.c_str(), testing_support::kNobodyId, testing_support::kNobodyId), 0);
  const std::string kab = update_ + "/update.kab";
  struct Case {
    const char* what;
    std::function<int()> make;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"a link to /dev/zero", [&] { return symlink("/dev/zero", kab.c_str()); },
       "archive refused: " + kab + " is a link"},
      {"a FIFO", [&] { return mkfifo(kab.c_str(), 0644); },
       "archive refused: " + kab + " is not a regular file"},
      {"a link to a signed archive", [&] { return symlink(elsewhere.c_str(), kab.c_str()); },
       "archive refused: " + kab + " is a link"},
  };
  const Tree app_before = Snapshot(app_);
  for (bool verified : {true, false}) {
    Settings(verified ? std::vector<PublicKey>{old_key_} : std::vector<PublicKey>{});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (verified ? ", verified" : ", not verified"));
      unlink(kab.c_str());
      ASSERT_EQ(testing_support::RunAsNobody(c.make), 0);
      EXPECT_EQ(Update().status, 1);
      EXPECT_EQ(ReadFile(update_ + "/update.status"), "failed: 6\n");
      EXPECT_TRUE(LogHasLineStartingWith(c.log)) << ReadFile(update_ + "/update.log");
      EXPECT_EQ(Snapshot(app_), app_before);
      // Nothing beside what the user made, the status and the log.
      EXPECT_EQ(testing_support::ListTree(update_).size(), 3u);
    }
  }
  // The same archive as a regular file is applied without keys.
  unlink(kab.c_str());
  ExpectApplied(Archive({}, {}));
}

// Settings that exist but cannot be used say nothing about the keys: every
// archive is refused, an unsigned one included, and --status says so. Only
// absent settings mean "not verified".
TEST_F(SignedUpdateTest, SettingsThatCannotBeUsedRefuseEveryArchive) {
  const std::string ini = updater_ + ".ini";
  const std::string keys = "[Update]\nPublicKeys=" + reference_signing::Base64(old_key_) + "\n";
  // --status reports only on an installation: one that keeps a previous
  // version (the settings are the updater's own, beside it in bin/).
  MakeDirs(app_ + "/.zav-previous");
  auto status_output = [&] {
    std::string output;
    testing_support::RunCommand(updater_ + " --status " + app_ + " 2>&1", &output);
    return output;
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"a directory", [&] { MakeDirs(ini); }, "are not a regular file"},
      {"cut in the middle of a line", [&] { WriteFile(ini, keys + "Chan"); },
       "end in the middle of a line"},
      {"cut inside the section name", [&] { WriteFile(ini, "[Strings]\nTitle=t\n[Upd"); },
       "end in the middle of a line"},
      {"a line that is no INI", [&] { WriteFile(ini, "[Update]\nPublicKeys\n"); },
       "line 2 is neither a section, a setting nor a comment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(ini);
    c.make();
    ExpectRefused(Archive({}, {}), 25, "archive refused: the settings " + ini + " " + c.problem);
    EXPECT_NE(status_output().find("updates are refused: the settings " + ini + " " + c.problem),
              std::string::npos);
  }
  std::filesystem::remove_all(ini);
  EXPECT_NE(status_output().find("archives are not verified (no trusted keys)\n"),
            std::string::npos);
  ExpectApplied(Archive({}, {}));
  EXPECT_TRUE(LogHasLineStartingWith("archive not verified: no trusted keys"));
}

// An updater that cannot read its settings (here a user's run over its
// own installation, settings only root may read) or cannot find them (no
// /proc to name its own path) refuses too.
TEST_F(SignedUpdateTest, SettingsThatCannotBeFoundOrReadRefuseEveryArchive) {
  Settings({old_key_});
  const std::string unsigned_archive = Archive({}, {});
  WriteFile(update_ + "/update.kab", unsigned_archive);
  chmod(root_.path().c_str(), 0755);
  chmod((updater_ + ".ini").c_str(), 0600);
  for (const std::string& path : {app_, app_ + "/app.txt", update_, update_ + "/update.kab"}) {
    ASSERT_EQ(chown(path.c_str(), testing_support::kNobodyId, testing_support::kNobodyId), 0);
  }
  e2e::UpdaterResult as_user = e2e::RunUpdater(
      {update_, app_}, UpdaterOptions().Program(updater_).As(testing_support::kNobodyId));
  EXPECT_EQ(as_user.status, 1);
  EXPECT_EQ(ReadFile(update_ + "/update.status"), "failed: 25\n");
  EXPECT_TRUE(LogHasLineStartingWith("archive refused: the settings " + updater_ +
                                     ".ini cannot be opened: Permission denied"));
  EXPECT_EQ(ReadFile(app_ + "/app.txt"), "old");

  std::string output;
  int status = testing_support::RunCommand("unshare -m sh -c 'mount -t tmpfs none /proc && exec " +
                                               updater_ + " " + update_ + " " + app_ + "' 2>&1",
                                           &output);
  EXPECT_EQ(status, 1) << output;
  EXPECT_EQ(ReadFile(update_ + "/update.status"), "failed: 25\n");
  EXPECT_TRUE(LogHasLineStartingWith(
      "archive refused: the updater cannot tell where its settings are (/proc/self/exe)"));
  EXPECT_EQ(ReadFile(app_ + "/app.txt"), "old");
}

}  // namespace
