// SPDX-License-Identifier: MIT
// The kab tool, run as a program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/archive/archive_fixtures.h"
#include "tests/support/ed25519_reference.h"
#include "tests/support/kab_builder.h"
#include "tests/support/test_support.h"

using test_formats::HeaderArchive;
using test_formats::InfoBlock;
using test_formats::PlainArchive;
using testing_support::Exists;
using testing_support::ListTree;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Every test starts from a source tree with "a" (0644) and bin/tool (300000 bytes of sample text,
// 0755), plus an empty out_ directory.
class KabToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(src_ / "a", "alpha\n", 0644);
    WriteFile(src_ / "bin/tool", archive_fixtures::SampleText(300000), 0755);
  }

  // Runs kab with `arguments` in the source directory; returns the exit
  // status, the output in `output_`.
  int Kab(const std::string& arguments) {
    // Running inside src_ lets relative item names such as "a" and bin/tool work. KAB_TOOL_PATH is
    // a string literal joined onto the text. Error messages reach output_ as well, as the error
    // cases check.
    return RunCommand("cd '" + src_.path() + "' && '" KAB_TOOL_PATH "' " + arguments, &output_);
  }

  TempDir src_;
  TempDir out_;
  std::string output_;
};

TEST_F(KabToolTest, CompressedArchiveIsReadBackItemForItem) {
  std::string archive = out_ / "update.kab";
  // -z compresses the items; -c and -V set the channel and the version.
  ASSERT_EQ(Kab("create -z -c beta -V 2.0 " + archive + " a bin/tool"), 0) << output_;

  ASSERT_EQ(Kab("list " + archive), 0) << output_;
  // Stored lengths are those of the compressed data, so only the shape is fixed.
  ASSERT_EQ(output_.rfind("0644 ", 0), 0u) << output_;
  EXPECT_NE(output_.find(" a\n0755 "), std::string::npos) << output_;
  // " bin/tool\n" is 10 characters, so bin/tool is the last line.
  EXPECT_EQ(output_.substr(output_.size() - 10), " bin/tool\n");

  ASSERT_EQ(Kab("info " + archive), 0) << output_;
  // An unsigned archive still has an empty signature area and one product block at offset 24,
  // after the 20 header bytes and the 4-byte block count.
  EXPECT_EQ(output_,
            "signature block: yes\nsignature count: 0\nadditional blocks: yes\n"
            "additional blocks offset: 24\nadditional block count: 1\n"
            "channel: beta\nversion: 2.0\n");

  TempDir target;
  ASSERT_EQ(Kab("extract -z -C " + target.path() + " " + archive), 0) << output_;
  // ListTree shows directories with a trailing slash.
  EXPECT_EQ(ListTree(target.path()), (std::vector<std::string>{"a", "bin/", "bin/tool"}));
  EXPECT_EQ(ReadFile(target / "a"), ReadFile(src_ / "a"));
  // Using == inside EXPECT_TRUE keeps a failure from printing both 300000-byte strings.
  EXPECT_TRUE(ReadFile(target / "bin/tool") == ReadFile(src_ / "bin/tool"));
  // The execute bits of the 0755 item survive extraction.
  EXPECT_EQ(Mode(target / "bin/tool") & 0111, 0111u);

  // Without -z the stored bytes come out: what the bzip2 program reads back.
  TempDir stored;
  ASSERT_EQ(Kab("extract -C " + stored.path() + " " + archive), 0) << output_;
  std::string decompressed;
  // Decompressing the stored bytes with bzip2 shows the items are stored in bzip2 format.
  ASSERT_EQ(RunCommand("bzip2 -dc '" + (stored / "bin/tool") + "'", &decompressed), 0);
  EXPECT_TRUE(decompressed == ReadFile(src_ / "bin/tool"));
}

TEST_F(KabToolTest, PlainArchiveStoresTheFilesUnchanged) {
  std::string archive = out_ / "plain.kab";
  ASSERT_EQ(Kab("create " + archive + " a bin/tool"), 0) << output_;
  ASSERT_EQ(Kab("list " + archive), 0) << output_;
  // Each listing line shows mode, stored length and name. The lengths equal the file sizes, since
  // nothing is compressed.
  EXPECT_EQ(output_, "0644 6 a\n0755 300000 bin/tool\n");
  ASSERT_EQ(Kab("info " + archive), 0) << output_;
  // Without -c and -V, the archive gets channel "release" and version "0".
  EXPECT_NE(output_.find("channel: release\nversion: 0\n"), std::string::npos) << output_;
  TempDir target;
  ASSERT_EQ(Kab("extract -C " + target.path() + " " + archive), 0) << output_;
  EXPECT_EQ(ReadFile(target / "a"), "alpha\n");
  EXPECT_TRUE(ReadFile(target / "bin/tool") == ReadFile(src_ / "bin/tool"));
}

TEST_F(KabToolTest, RefreshAndCheckFollowTheProductInformation) {
  std::string archive = out_ / "update.kab";
  ASSERT_EQ(Kab("create -z -c release -V 1.9 " + archive + " a"), 0) << output_;
  struct Case {
    std::string arguments;
    int status;
    std::string output;
  };
  // The cases run in order and share one archive. The refresh in the middle changes what the later
  // checks see. Before it, version 1.9 passes -V 1.0 and fails -V 2.0 (code 23). "releases" is
  // refused even though "release" is accepted. After it, 3.0a1 passes -V 2.0, and channel
  // "release" is refused.
  const std::vector<Case> cases = {
      {"check -V 1.0 ", 0, "accepted (0)\n"},
      {"check -c 'beta, release' -V 1.9 ", 0, "accepted (0)\n"},
      {"check -c releases -V 1.0 ", 1, "refused: the archive's channel is not accepted (22)\n"},
      {"check -V 2.0 ", 1, "refused: the archive's version is lower than the application's (23)\n"},
      {"refresh -c nightly -V 3.0a1 ", 0, ""},
      {"check -c nightly -V 2.0 ", 0, "accepted (0)\n"},
      {"check -c release -V 2.0 ", 1, "refused: the archive's channel is not accepted (22)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Kab(c.arguments + archive), c.status) << c.arguments << output_;
    EXPECT_EQ(output_, c.output) << c.arguments;
  }
  ASSERT_EQ(Kab("info " + archive), 0);
  EXPECT_NE(output_.find("channel: nightly\nversion: 3.0a1\n"), std::string::npos) << output_;
}

TEST_F(KabToolTest, ErrorsAndUsageErrorsHaveTheirStatus) {
  // The files needed by the cases are: an archive with one signature entry, one whose second item
  // climbs out of the directory, a good plain archive, and a file that is not an archive.
  WriteFile(out_ / "signed.kab",
            HeaderArchive({"sig"}, {InfoBlock("release", "1")}, true, {{"a", "x"}}));
  WriteFile(out_ / "evil.kab", PlainArchive({{"good", "x"}, {"../evil", "x"}}));
  WriteFile(out_ / "plain.kab", PlainArchive({{"a", "x"}}));
  WriteFile(out_ / "junk", "not an archive");
  const std::string o = out_.path() + "/";
  struct Case {
    std::string arguments;
    int status;
    std::string message;  // part of the output
  };
  // Status 2 marks a command-line error and 1 a failure while running. The same missing file is
  // reported with "ERROR:" without -z and with "kab:" with -z.
  const std::vector<Case> cases = {
      {"", 2, "usage: kab COMMAND"},
      {"frobnicate", 2, "kab: unknown command frobnicate"},
      {"--frobnicate", 2, "kab: unknown option --frobnicate"},
      // -j is mkupdate's thread count; kab compresses with -z.
      {"create -j " + o + "new.kab a", 2, "kab create: unknown option -j"},
      {"list", 2, "kab list: one archive"},
      {"list -x " + o + "plain.kab", 2, "kab list: unknown option -x"},
      {"create " + o + "new.kab", 2, "kab create: an archive and at least one file"},
      {"create -c " + std::string(64, 'c') + " " + o + "new.kab a", 2,
       "kab create: channel or version too long"},
      {"create -V", 2, "kab create: option -V needs a value"},
      {"create " + o + "new.kab a missing", 1, "ERROR: file not found: missing"},
      {"create -z " + o + "new.kab a missing", 1, "kab: file not found: missing"},
      {"list " + o + "missing.kab", 1, "ERROR: could not open file in kab_open()"},
      {"list " + o + "junk", 1, "kab: not a valid archive: " + o + "junk"},
      {"info " + o + "junk", 1, "kab: not a valid archive: " + o + "junk"},
      {"extract -C " + o + "x " + o + "evil.kab", 1, "kab: refusing to extract item ../evil"},
      {"extract -C " + o + "no-such-dir " + o + "plain.kab", 1,
       "kab: cannot change into directory"},
      {"extract -z " + o + "plain.kab", 1, "kab: could not decompress item a (error 39)"},
      {"refresh -c beta " + o + "plain.kab", 2, "kab refresh: -c and -V are required"},
      {"refresh -c beta -V 2 " + o + "signed.kab", 1, "ERROR: Cannot refresh a signed KAB"},
      {"check " + o + "plain.kab", 2, "kab check: -V is required"},
      {"check -V 1 " + o + "plain.kab", 1, "refused: the archive has no readable product"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Kab(c.arguments), c.status) << c.arguments << "\n" << output_;
    EXPECT_NE(output_.find(c.message), std::string::npos) << c.arguments << "\n" << output_;
  }
  // The failed commands must leave nothing behind: no new.kab from the refused creates, no item
  // "good" in out_, and nothing above out_.
  EXPECT_FALSE(Exists(o + "new.kab"));
  EXPECT_FALSE(Exists(o + "good"));
  EXPECT_FALSE(Exists(out_.path() + "/../evil"));
}

// --help is the usage on standard output with status 0; a wrong command
// line gets the usage on standard error and status 2.
TEST_F(KabToolTest, HelpAndUnknownOptionsPrintTheUsage) {
  struct Case {
    std::string arguments;
    int status;
    std::vector<std::string> out;  // each in standard output
    std::vector<std::string> err;  // each in standard error
  };
  // Plain --help shows the usage of every command.
  const std::vector<std::string> every_command = {
      "usage: kab COMMAND", "usage: kab create",  "usage: kab list",  "usage: kab extract",
      "usage: kab info",    "usage: kab refresh", "usage: kab check", "usage: kab verify"};
  const std::vector<Case> cases = {
      {"--help", 0, every_command, {}},
      {"-h", 0, every_command, {}},
      {"create --help", 0, {"usage: kab create", "-z "}, {}},
      {"--bogus", 2, {}, {"kab: unknown option --bogus", "usage: kab COMMAND"}},
      {"extract -q x.kab", 2, {}, {"kab extract: unknown option -q", "usage: kab extract"}},
      {"create --compress=lz4 x.kab a", 2, {}, {"usage: kab create"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The inner redirection wins over the one RunCommand appends.
    EXPECT_EQ(RunCommand("('" KAB_TOOL_PATH "' " + c.arguments + " 2>'" + out_ / "stderr" + "')",
                         &output_),
              c.status);
    const std::string err = ReadFile(out_ / "stderr");
    for (const std::string& text : c.out) EXPECT_NE(output_.find(text), std::string::npos) << text;
    for (const std::string& text : c.err) EXPECT_NE(err.find(text), std::string::npos) << text;
    // On success standard error stays empty, and on failure standard output does.
    if (c.status == 0) {
      EXPECT_EQ(err, "");
    }
    if (c.status != 0) {
      EXPECT_EQ(output_, "");
    }
  }
}

// An archive signed by two keys (the independent signer), checked against
// keys given as .pub files and as text; info lists the entries.
TEST_F(KabToolTest, VerifySaysWhichKeysSignedAndInfoListsTheEntries) {
  // Each seed is one byte value repeated, which gives three distinct, repeatable keys.
  reference_signing::Seed one{}, two{}, three{};
  one.fill(1);
  two.fill(2);
  three.fill(3);
  const std::string key_one = reference_signing::Base64(reference_signing::PublicKeyOf(one));
  const std::string key_two = reference_signing::Base64(reference_signing::PublicKeyOf(two));
  const std::string key_three = reference_signing::Base64(reference_signing::PublicKeyOf(three));
  // Ed25519 entries for keys one and two surround an entry of tag 7 holding 2 bytes. That makes
  // three entries in the signature area.
  std::string archive = test_formats::EntriesArchive(
      {reference_signing::SignatureEntry(reference_signing::PublicKeyOf(one)),
       test_formats::Be32(7) + test_formats::Be32(2) + "xy",
       reference_signing::SignatureEntry(reference_signing::PublicKeyOf(two))},
      {{"a", "alpha"}}, "release", "2.0");
  archive = reference_signing::Sign(reference_signing::Sign(archive, one), two);
  WriteFile(src_ / "signed.kab", archive);
  // The .pub file ends in a newline, which key parsing must tolerate.
  WriteFile(src_ / "one.pub", key_one + "\n");

  // The status is 0 because a trusted key signed. Each given key gets a line: key one from its
  // file as signed, key three as unknown.
  EXPECT_EQ(Kab("verify signed.kab one.pub " + key_three), 0) << output_;
  EXPECT_EQ(output_, key_one + ": signed\n" + key_three +
                         ": not signed (unknown key: no signature by a trusted key)\n");
  // A key with no signature entry is the only one given, so verification fails with status 1.
  EXPECT_EQ(Kab("verify signed.kab " + key_three), 1);
  // A text that is neither a key file nor a key is a command-line error, status 2.
  EXPECT_EQ(Kab("verify signed.kab not-a-key"), 2);

  EXPECT_EQ(Kab("info signed.kab"), 0) << output_;
  // Entries are numbered from 1. The foreign entry is shown by its tag in hex and its length.
  EXPECT_NE(output_.find("signature count: 3\nsignature 1: Ed25519 key " + key_one +
                         "\nsignature 2: tag 0x00000007, 2 bytes\nsignature 3: Ed25519 key " +
                         key_two + "\n"),
            std::string::npos)
      << output_;

  // Flips one index byte. The signed message covers the index, so both signatures stop verifying
  // and verify reports each one as bad, status 1.
  archive[archive.size() - 3] ^= 1;  // inside the index
  WriteFile(src_ / "signed.kab", archive);
  EXPECT_EQ(Kab("verify signed.kab one.pub " + key_two), 1);
  EXPECT_EQ(output_, key_one + ": not signed (bad signature)\n" + key_two +
                         ": not signed (bad signature)\n");
}

TEST_F(KabToolTest, EveryCommandHasHelp) {
  // Each command string ends in a space, so the usage must start with "usage: kab " followed by
  // the command name and a space.
  for (const char* command :
       {"", "create ", "list ", "extract ", "info ", "refresh ", "check ", "verify "}) {
    EXPECT_EQ(Kab(std::string(command) + "--help"), 0) << command;
    EXPECT_EQ(output_.rfind("usage: kab " + std::string(command), 0), 0u) << output_;
  }
}

}  // namespace
