// SPDX-License-Identifier: MIT
// The mkupdate program: exit statuses, messages and the single-patch
// commands, run as a user would run them.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WriteFile;

// Stdin comes from /dev/null so that the tool can never wait on terminal input. Stderr is not
// redirected here, so each test chooses for itself what it captures.
std::string Mkupdate(const std::string& args) {
  return std::string(ZAV_MKUPDATE_PATH) + " " + args + " </dev/null";
}

// Each bad command line must give status 2, its own message as the first line of output, and the
// usage text somewhere after it. The -V case passes 32 characters, one more than the limit of 31.
TEST(MkupdateCliTest, UsageErrorsExitWithTwo) {
  struct Case {
    const char* args;
    const char* first_line;
  };
  const Case cases[] = {
      {"", "mkupdate: no command given"},
      {"frobnicate a b", "mkupdate: unknown command frobnicate"},
      {"diff a b", "mkupdate: wrong number of arguments for diff"},
      {"complete x y -c", "mkupdate: -c needs a channel"},
      {"--bogus precomplete x", "mkupdate: unknown option --bogus"},
      {"-V 12345678901234567890123456789012 complete a b",
       "mkupdate: version longer than 31 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string output;
    EXPECT_EQ(RunCommand(Mkupdate(c.args), &output), 2);
    // With no line break, find returns npos and substr keeps the whole output, so a one-line
    // output is still compared.
    EXPECT_EQ(output.substr(0, output.find('\n')), c.first_line);
    EXPECT_NE(output.find("usage: mkupdate"), std::string::npos);
  }
}

TEST(MkupdateCliTest, HelpGoesToStandardOutputWithStatusZero) {
  std::string output;
  // Stderr is discarded, so the usage text this test finds can only have come from standard
  // output.
  EXPECT_EQ(RunCommand(Mkupdate("--help") + " 2>/dev/null", &output), 0);
  // rfind with start position 0 matches only at offset 0, which makes this a prefix check.
  EXPECT_EQ(output.rfind("usage: mkupdate", 0), 0u);
}

// The files are 20000 'o' bytes each, and the new one has "NEWER" in place of the five bytes at
// offset 5000. The diff should find nearly all of the file shared.
TEST(MkupdateCliTest, DiffAndApplyRebuildTheNewFile) {
  TempDir dir;
  std::string old_text(20000, 'o'), new_text(20000, 'o');
  new_text.replace(5000, 5, "NEWER");
  WriteFile(dir / "old", old_text);
  WriteFile(dir / "new", new_text);
  // The empty flag leaves two spaces in the command, which the shell treats as one separator. The
  // empty flag gives a raw patch and -z gives a compressed one.
  for (const char* flag : {"", "-z"}) {
    SCOPED_TRACE(flag);
    std::string output;
    ASSERT_EQ(RunCommand(Mkupdate(std::string("diff ") + flag + " " + dir / "old" + " " +
                                  dir / "new" + " " + dir / "patch"),
                         &output),
              0)
        << output;
    // For the empty flag, *flag is the terminating '\0', so the raw tag is expected. The -z flag
    // expects the bzip2 stream signature.
    EXPECT_EQ(ReadFile(dir / "patch").substr(0, 3), *flag ? "BZh" : "ZDE");
    // Apply gets no flag in either round, so it must tell a compressed patch from a raw one by its
    // content.
    ASSERT_EQ(
        RunCommand(Mkupdate("apply " + dir / "old" + " " + dir / "patch" + " " + dir / "rebuilt"),
                   &output),
        0)
        << output;
    EXPECT_EQ(ReadFile(dir / "rebuilt"), new_text);
  }
}

// Applying a patch to a file it was not made from must give status 1 and exactly one message line,
// and must leave no output file behind.
TEST(MkupdateCliTest, ApplyToTheWrongFileFailsWithOneAndWritesNothing) {
  TempDir dir;
  WriteFile(dir / "old", "the old contents");
  WriteFile(dir / "new", "the new contents");
  WriteFile(dir / "other", "something else entirely");
  ASSERT_EQ(RunCommand(Mkupdate("diff " + dir / "old" + " " + dir / "new" + " " + dir / "patch")),
            0);
  std::string output;
  EXPECT_EQ(RunCommand(Mkupdate("apply " + dir / "other" + " " + dir / "patch" + " " + dir / "out"),
                       &output),
            1);
  EXPECT_EQ(output, "mkupdate: " + dir / "other" + " is not the file this patch was made for\n");
  EXPECT_FALSE(Exists(dir / "out"));
}

// A compressed patch is decoded to an unnamed file beside the output: when
// it is damaged nothing is left there, neither the output nor a temporary.
TEST(MkupdateCliTest, DamagedCompressedPatchFailsAndLeavesNothing) {
  // The new file is the old 5000 bytes plus four more. The diff is run with -z so that the patch
  // is a compressed stream.
  TempDir dir;
  WriteFile(dir / "old", std::string(5000, 'o'));
  WriteFile(dir / "new", std::string(5000, 'o') + "tail");
  ASSERT_EQ(
      RunCommand(Mkupdate("diff -z " + dir / "old" + " " + dir / "new" + " " + dir / "patch")), 0);
  const std::string patch = ReadFile(dir / "patch");
  // There are two kinds of damage: the stream cut short by its last four bytes, and one stray byte
  // appended after a complete stream. Both must be reported the same way.
  for (const std::string& damaged : {patch.substr(0, patch.size() - 4), patch + "x"}) {
    // Each case gets a fresh directory, so the listing below shows only what that one apply left
    // behind.
    TempDir out;
    WriteFile(out / "patch", damaged);
    std::string output;
    EXPECT_EQ(RunCommand(Mkupdate("apply " + dir / "old" + " " + out / "patch" + " " + out / "new"),
                         &output),
              1);
    EXPECT_EQ(output, "mkupdate: " + out / "patch" + ": damaged compressed data\n");
    // Only the damaged patch may remain: no output file and no leftover temporary.
    EXPECT_EQ(testing_support::ListTree(out.path()), std::vector<std::string>{"patch"});
  }
}

// Neither input exists, and the message must name the first one followed by the system's error
// text. No patch file may be created.
TEST(MkupdateCliTest, MissingInputFailsWithOne) {
  TempDir dir;
  std::string output;
  // The space before each following path is built into the "nope " and "nope2 " literals.
  EXPECT_EQ(RunCommand(Mkupdate("diff " + dir / "nope " + dir / "nope2 " + dir / "patch"), &output),
            1);
  EXPECT_EQ(output, "mkupdate: cannot read " + dir / "nope" + ": No such file or directory\n");
  EXPECT_FALSE(Exists(dir / "patch"));
}

}  // namespace
