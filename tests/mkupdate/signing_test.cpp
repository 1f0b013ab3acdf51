// SPDX-License-Identifier: MIT
// Signing with mkupdate, run as a program: key files, signed archives
// checked by the tests' own OpenSSL verifier, verification with the new
// tree's trusted keys, and release.json's keys.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/ed25519_reference.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WriteFile;

// Builds a shell command line from the program at ZAV_MKUPDATE_PATH and the arguments. Standard
// input comes from /dev/null and standard error is merged into standard output, so the text
// RunCommand captures includes the error messages the tests search for.
std::string Mkupdate(const std::string& args) {
  return std::string(ZAV_MKUPDATE_PATH) + " " + args + " </dev/null 2>&1";
}

// Returns the text up to the first newline. With no newline, find gives npos and substr keeps the
// whole string. The tests use it for the first line of key files and of command output.
std::string Line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Each test gets a fresh TempDir holding three key pairs made by mkupdate keygen (old, new,
// stranger) and two trees, v1 and v2, whose app.txt differ.
class MkupdateSigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"old", "new", "stranger"}) {
      // keygen with a base path writes base.key and base.pub, which the tests read back. An ASSERT
      // failing inside SetUp stops the test before its body runs.
      ASSERT_EQ(RunCommand(Mkupdate("keygen " + dir_ / name)), 0) << name;
    }
    WriteFile(dir_ / "v1/app.txt", "one");
    WriteFile(dir_ / "v2/app.txt", "two");
  }

  // Writes TREE/updater.ini with an [Update] section: PublicKeys set to the given list (the tests
  // pass one key, or several separated by commas), the single channel stable, and the given
  // version.
  void TreeSettings(const std::string& tree, const std::string& keys, const std::string& version) {
    WriteFile(dir_ / (tree + "/updater.ini"),
              "[Update]\nPublicKeys=" + keys + "\nChannels=stable\nVersion=" + version + "\n");
  }

  // A pair's public key as text: the first line of NAME.pub, without its newline, so it compares
  // directly with keys in settings, JSON and verifier results.
  std::string Pub(const std::string& name) { return Line(ReadFile(dir_ / (name + ".pub"))); }

  TempDir dir_;
  // Buffer that each RunCommand given it overwrites with the command's output, streamed into
  // failure messages.
  std::string output_;
};

TEST_F(MkupdateSigningTest, KeygenWritesAPrivateSeedAndItsPublicKey) {
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so only owner read
  // and write is accepted.
  EXPECT_EQ(testing_support::Mode(dir_ / "old.key") & 07777, 0600u);
  // The seed file's key, derived by the independent code, is the .pub key.
  const std::string seed_text = Line(ReadFile(dir_ / "old.key"));
  std::string output;
  // The seed is decoded by shell tools rather than by mkupdate, and must be exactly 32 bytes.
  ASSERT_EQ(RunCommand("printf %s '" + seed_text + "' | base64 -d | wc -c", &output), 0);
  EXPECT_EQ(Line(output), "32");
  // od -An -v -tu1 prints every byte as a decimal number, with no offsets and without folding
  // repeated lines, so the numbers can be read back in order with >>.
  ASSERT_EQ(RunCommand("printf %s '" + seed_text + "' | base64 -d | od -An -v -tu1", &output), 0);
  reference_signing::Seed seed{};
  std::istringstream bytes(output);
  for (unsigned char& b : seed) {
    int value = 0;
    bytes >> value;
    b = static_cast<unsigned char>(value);
  }
  // The public key that the reference code derives from the seed must equal the .pub text, and two
  // keygen runs must give different keys.
  EXPECT_EQ(Pub("old"), reference_signing::Base64(reference_signing::PublicKeyOf(seed)));
  EXPECT_NE(Pub("old"), Pub("new"));
  // Never over an existing key.
  EXPECT_EQ(RunCommand(Mkupdate("keygen " + dir_ / "old"), &output), 1);
  EXPECT_EQ(Line(ReadFile(dir_ / "old.key")), seed_text);
}

TEST_F(MkupdateSigningTest, ArchiveSignedWithTwoKeysVerifiesIndependently) {
  // v1 trusts only old; v2 trusts both. The partial archive between them is signed with both keys.
  TreeSettings("v1", Pub("old"), "1.0");
  TreeSettings("v2", Pub("old") + ", " + Pub("new"), "2.0");
  const std::string archive = dir_ / "update.kab";
  ASSERT_EQ(RunCommand(Mkupdate("partial --sign " + dir_ / "old.key" + " --sign " +
                                dir_ / "new.key " + dir_ / "v1 " + dir_ / "v2 " + archive),
                       &output_),
            0)
      << output_;
  // ValidSigners lists the keys whose signatures check. The expected order, old then new, is the
  // order of the --sign options.
  EXPECT_EQ(reference_signing::ValidSigners(ReadFile(archive)),
            (std::vector<std::string>{Pub("old"), Pub("new")}));
  // kab verify agrees with the independent verifier.
  EXPECT_EQ(RunCommand(std::string(ZAV_KAB_PATH) + " verify " + archive + " " +
                           dir_ / "stranger.pub " + Pub("new") + " 2>&1",
                       &output_),
            0)
      << output_;
}

TEST_F(MkupdateSigningTest, VerificationChecksTheSignaturesWithTheNewTreesKeys) {
  // v2 trusts only new. The empty precomplete file is there because a complete update refuses to
  // build without one.
  TreeSettings("v2", Pub("new"), "2.0");
  WriteFile(dir_ / "v2/precomplete", "");
  const std::string archive = dir_ / "complete.kab";
  // Signed by a key the new tree does not trust: the installation it makes
  // would refuse this very archive.
  EXPECT_EQ(RunCommand(Mkupdate("complete --sign " + dir_ / "old.key " + dir_ / "v2 " + archive),
                       &output_),
            1);
  // The output must carry the failure status of the verification run. No archive may remain after
  // the failed build.
  EXPECT_NE(output_.find("(status: failed: 24)"), std::string::npos) << output_;
  EXPECT_FALSE(Exists(archive));
  // An unsigned build of a tree that lists PublicKeys also exits with 1 and leaves nothing behind.
  EXPECT_EQ(RunCommand(Mkupdate("complete " + dir_ / "v2 " + archive), &output_), 1);
  EXPECT_FALSE(Exists(archive));
  ASSERT_EQ(RunCommand(Mkupdate("complete --sign " + dir_ / "new.key " + dir_ / "v2 " + archive),
                       &output_),
            0)
      << output_;
  // Signed with the key the tree trusts, the archive carries exactly one valid signature, from
  // new.
  EXPECT_EQ(reference_signing::ValidSigners(ReadFile(archive)),
            std::vector<std::string>{Pub("new")});
}

// Without --sign, a tree that trusts keys is refused up front with what is
// missing, not after building with the updater's refusal of the archive.
TEST_F(MkupdateSigningTest, UnsignedBuildOfATreeThatTrustsKeysAsksForAKey) {
  TreeSettings("v1", Pub("old"), "1.0");
  TreeSettings("v2", Pub("new"), "2.0");
  WriteFile(dir_ / "v2/precomplete", "");
  // etc/app.ini also lists PublicKeys, so the last case checks that --settings changes which file
  // the message names.
  WriteFile(dir_ / "v2/etc/app.ini", "[Update]\nPublicKeys=" + Pub("new") + "\nVersion=2.0\n");
  struct Case {
    std::string args;
    std::string settings;  // the file named in the message
  };
  // Covers complete, partial, release and complete with --settings. Each pairs the arguments with
  // the settings file the refusal should name.
  const Case cases[] = {
      {"complete " + dir_ / "v2 " + dir_ / "c.kab", dir_ / "v2/updater.ini"},
      {"partial " + dir_ / "v1 " + dir_ / "v2 " + dir_ / "p.kab", dir_ / "v2/updater.ini"},
      {"release " + dir_ / "v2 " + dir_ / "out " + dir_ / "v1", dir_ / "v2/updater.ini"},
      {"complete --settings etc/app.ini " + dir_ / "v2 " + dir_ / "c.kab", dir_ / "v2/etc/app.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(RunCommand(Mkupdate(c.args), &output_), 1);
    // The whole output is compared, so the refusal must be the only thing printed, before any
    // building starts.
    EXPECT_EQ(output_, "mkupdate: the tree trusts keys: pass --sign KEY (" + c.settings +
                           " lists PublicKeys)\n");
  }
  // None of the refused commands left an archive or a release.json behind.
  EXPECT_FALSE(Exists(dir_ / "c.kab"));
  EXPECT_FALSE(Exists(dir_ / "p.kab"));
  EXPECT_FALSE(Exists(dir_ / "out/release.json"));
  // Without verification an unsigned archive may be made (to sign elsewhere).
  EXPECT_EQ(RunCommand(Mkupdate("complete --no-verify " + dir_ / "v2 " + dir_ / "c.kab"), &output_),
            0)
      << output_;
}

TEST_F(MkupdateSigningTest, SettingsFileElsewhereInTheTree) {
  // The tree has no updater.ini; etc/app.ini supplies both the key list and version 2.5.
  WriteFile(dir_ / "v2/etc/app.ini", "[Update]\nPublicKeys=" + Pub("new") + "\nVersion=2.5\n");
  WriteFile(dir_ / "v2/precomplete", "");
  const std::string archive = dir_ / "complete.kab";
  ASSERT_EQ(RunCommand(Mkupdate("complete --settings etc/app.ini --sign " + dir_ / "new.key " +
                                dir_ / "v2 " + archive),
                       &output_),
            0)
      << output_;
  // kab info must report the version taken from the file named by --settings.
  ASSERT_EQ(RunCommand(std::string(ZAV_KAB_PATH) + " info " + archive, &output_), 0);
  EXPECT_NE(output_.find("version: 2.5\n"), std::string::npos) << output_;
}

TEST_F(MkupdateSigningTest, KeyFileProblems) {
  WriteFile(dir_ / "v2/precomplete", "");
  WriteFile(dir_ / "bad.key", "not a key\n");
  std::string nine;
  // The same key is passed nine times, so the limit counts --sign options, not distinct keys.
  for (int i = 0; i < 9; ++i) nine += " --sign " + dir_ / "old.key";
  const std::string archive = dir_ / "out.kab";
  // Too many keys exits with 2, while an unreadable or malformed key file exits with 1.
  EXPECT_EQ(RunCommand(Mkupdate("complete" + nine + " " + dir_ / "v2 " + archive), &output_), 2);
  EXPECT_NE(output_.find("at most 8 --sign keys"), std::string::npos) << output_;
  EXPECT_EQ(RunCommand(Mkupdate("complete --sign " + dir_ / "bad.key " + dir_ / "v2 " + archive),
                       &output_),
            1);
  EXPECT_NE(output_.find("is not a secret key file"), std::string::npos) << output_;
  EXPECT_EQ(
      RunCommand(Mkupdate("complete --sign " + dir_ / "missing.key " + dir_ / "v2 " + archive),
                 &output_),
      1);
  // No failure in this test may leave an archive.
  EXPECT_FALSE(Exists(archive));
}

TEST_F(MkupdateSigningTest, ReleaseSignsEveryArchiveAndListsItsKeys) {
  TreeSettings("v1", Pub("old"), "1.0");
  TreeSettings("v2", Pub("old") + "," + Pub("new"), "2.0");
  // Bytes that do not compress, so that the partial archive pays.
  std::string noise;
  // A 32-bit xorshift generator with shifts 13, 17 and 5, seeded with 99. Each step appends the
  // state's low byte, giving 30000 bytes that compress poorly. Both versions share this prefix, so
  // a patch is much smaller than the file itself, and release makes a partial archive besides the
  // complete one, hence two entries below.
  for (uint32_t state = 99, i = 0; i < 30000; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    noise += static_cast<char>(state);
  }
  WriteFile(dir_ / "v2/app.txt", noise + "two");
  WriteFile(dir_ / "v1/app.txt", noise + "one");
  // The complete archive that release builds needs v2/precomplete.
  ASSERT_EQ(RunCommand(Mkupdate("precomplete " + dir_ / "v2")), 0);
  ASSERT_EQ(RunCommand(Mkupdate("release --sign " + dir_ / "old.key --sign " + dir_ / "new.key " +
                                dir_ / "v2 " + dir_ / "out " + dir_ / "v1"),
                       &output_),
            0)
      << output_;
  // Each entry of release.json's archives must list both keys in --sign order. The archive file in
  // out/ must check with both keys under the reference verifier.
  const auto json = nlohmann::json::parse(ReadFile(dir_ / "out/release.json"));
  ASSERT_EQ(json["archives"].size(), 2u);
  for (const auto& entry : json["archives"]) {
    const std::string file = entry["file"];
    SCOPED_TRACE(file);
    EXPECT_EQ(entry["keys"], (nlohmann::json::array({Pub("old"), Pub("new")})));
    EXPECT_EQ(reference_signing::ValidSigners(ReadFile(dir_ / ("out/" + file))),
              (std::vector<std::string>{Pub("old"), Pub("new")}));
  }
}

}  // namespace
