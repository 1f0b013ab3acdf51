// SPDX-License-Identifier: MIT
// The built updater run as its own process in scratch directories: every
// mode from the command line to update.status, the log, the installation
// tree, the exit status and the relaunched program.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "gtest/gtest.h"
#include "tests/e2e/update_fixture.h"
#include "tests/support/kab_builder.h"
#include "tests/support/test_support.h"
#include "tests/support/zdelta_builder.h"

namespace {

using e2e::ArchiveItem;
using e2e::ReadLines;
using e2e::RunUpdater;
using e2e::Snapshot;
using e2e::UpdaterOptions;
using e2e::UpdaterResult;
using test_formats::MakePatch;
using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using Tree = std::map<std::string, std::string>;

// Exact first line of the usage text; tests compare standard error byte for byte, and the full
// usage appends kFullUsageTail.
constexpr char kUsage[] =
    "Usage: updater update-dir apply-to-dir [wait-pid [callback-working-dir callback-path "
    "args...]]\n";

// True when every expected line occurs in `lines`, in this order.
::testing::AssertionResult ContainsInOrder(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& expected) {
  // at only moves forward, so each expected line has to come after the one matched before it, and
  // a line that is expected twice has to occur twice: lines {a, b, a} with expected {a, a} match
  // at 0 and at 2.
  size_t at = 0;
  for (const auto& want : expected) {
    while (at < lines.size() && lines[at] != want) ++at;
    if (at == lines.size()) {
      // On failure the whole log is added to the message, one indented line per entry, so the
      // order can be compared by eye.
      std::string all;
      for (const auto& line : lines) all += "  " + line + "\n";
      return ::testing::AssertionFailure() << "missing (in order): \"" << want << "\"\nlog:\n"
                                           << all;
    }
    // Moves past the matched line, so that the next expected line cannot match the same one.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with both directories existing and empty under its own root_.
    MakeDirs(update_);
    MakeDirs(app_);
  }

  // update.kab with the manifest as "updatev2.manifest" and the items.
  void WriteArchive(const std::string& manifest, std::vector<ArchiveItem> items = {}) {
    // The manifest item goes after the caller's items; items is a copy, so the caller's vector
    // stays as it was.
    items.push_back({"updatev2.manifest", manifest});
    e2e::WriteUpdateArchive(update_ + "/update.kab", items);
  }

  UpdaterResult Update(std::vector<std::string> more_args = {},
                       const UpdaterOptions& options = {}) {
    // The updater's first two arguments are always update_ and app_; more_args adds the wait pid,
    // the callback directory, the program and its arguments.
    std::vector<std::string> args = {update_, app_};
    args.insert(args.end(), more_args.begin(), more_args.end());
    return RunUpdater(args, options);
  }

  // Returns the file exactly as written: a finished run leaves "succeeded\n" with a newline, while
  // a run stopped early leaves "applying" without one, and the tests tell the two apart.
  std::string Status() const { return ReadFile(update_ + "/update.status"); }
  std::vector<std::string> Log() const { return ReadLines(update_ + "/update.log"); }

  // For the tests of what an update does to the tree as such: no previous
  // version is kept beside it.
  static UpdaterOptions KeepingNothing() {
    return UpdaterOptions().Program(e2e::UpdaterKeepingNothing());
  }

  // The log lines the updater writes before the worker starts, for an
  // update of app_ from update_.
  std::vector<std::string> StartLines() const {
    return {"SOURCE DIRECTORY " + update_, "DESTINATION DIRECTORY " + app_};
  }

  // root_ must be declared before update_ and app_, since members are initialized in declaration
  // order and those two are built from root_.
  TempDir root_;
  std::string update_ = root_ / "update";
  std::string app_ = root_ / "app";
};

// ---------------------------------------------------------------------------
// Normal updates

TEST_F(UpdaterTest, CompleteUpdateRemovesWhatPrecompleteListsAndAddsTheNewFiles) {
  // The precomplete file lists what the old version installed; user.cfg is not listed, so a
  // complete update must leave it alone.
  WriteFile(app_ + "/precomplete",
            "remove \"precomplete\"\nremove \"readme.txt\"\nremove \"bin/run\"\n"
            "remove \"lib/old.so\"\nrmdir \"lib/\"\n");
  WriteFile(app_ + "/readme.txt", "version 1\n");
  WriteFile(app_ + "/bin/run", "#!/bin/sh\necho 1\n", 0755);
  WriteFile(app_ + "/lib/old.so", "old library");
  WriteFile(app_ + "/user.cfg", "kept: not listed anywhere");
  WriteArchive(
      "type \"complete\"\nadd \"precomplete\"\nadd \"readme.txt\"\nadd \"bin/run\"\n"
      "add \"share/new.txt\"\n",
      {{"precomplete", "remove \"precomplete\"\n"},
       {"readme.txt", "version 2\n"},
       {"bin/run", "#!/bin/sh\necho 2\n", 0755},
       {"share/new.txt", "new in 2"}});

  // With KeepingNothing, no copy of the previous version shows up in the snapshot of app_.
  UpdaterResult result = Update({}, KeepingNothing());

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Status(), "succeeded\n");
  // lib is gone because rmdir follows the removal of its only file, and precomplete now holds the
  // archive's version.
  EXPECT_EQ(Snapshot(app_), (Tree{{"bin", "d 755"},
                                  {"bin/run", "f 755 #!/bin/sh\necho 2\n"},
                                  {"precomplete", "f 644 remove \"precomplete\"\n"},
                                  {"readme.txt", "f 644 version 2\n"},
                                  {"share", "d 755"},
                                  {"share/new.txt", "f 644 new in 2"},
                                  {"user.cfg", "f 644 kept: not listed anywhere"}}));
  auto log = Log();
  // The same path appears once for each phase, PREPARE, EXECUTE and FINISH, in that order.
  EXPECT_TRUE(ContainsInOrder(
      log, {StartLines()[0], StartLines()[1], "UPDATE TYPE complete",
            "PREPARE REMOVEFILE readme.txt", "PREPARE ADD readme.txt",
            "EXECUTE REMOVEFILE readme.txt", "EXECUTE ADD readme.txt", "FINISH REMOVEDIR lib/",
            "FINISH ADD share/new.txt", "succeeded", "calling QuitProgressUI"}));
  EXPECT_EQ(log.back(), "calling QuitProgressUI");
  // The manifest is kept in the update directory; its first 15 characters are exactly the type
  // line.
  EXPECT_EQ(ReadFile(update_ + "/update.manifest").substr(0, 15), "type \"complete\"");
}

TEST_F(UpdaterTest, PartialUpdateRunsEveryKindOfInstruction) {
  // The literal is split after "\x7f" because otherwise the hex escape would also take the "E" as
  // a hex digit; the explicit length keeps the embedded NUL and the bytes after it.
  const std::string old_binary = std::string(
      "\x7f"
      "ELF old binary \0\x01\x02 body",
      24);
  const std::string new_binary = std::string(
      "\x7f"
      "ELF new binary, longer \0\xff tail",
      32);
  WriteFile(app_ + "/keep.txt", "untouched");
  // Mode 0750 must survive the patch, since the snapshot expects "f 750".
  WriteFile(app_ + "/bin/tool", old_binary, 0750);
  WriteFile(app_ + "/notes.txt", "notes 1");
  WriteFile(app_ + "/plugins/enabled", "yes");
  WriteFile(app_ + "/plugins/plugin.cfg", "plugin 1");
  WriteFile(app_ + "/gone.txt", "to be removed");
  MakeDirs(app_ + "/empty");
  WriteFile(app_ + "/cache/a", "a");
  WriteFile(app_ + "/cache/sub/b", "b");
  // The conditions of patch-if and add-if decide it: notes.txt and plugins/enabled exist, so those
  // two instructions run; absent/marker does not, so keep.txt stays untouched and skipped.txt
  // never appears.
  WriteArchive(
      "# a partial update\n"
      "add \"docs/new.txt\"\n"
      "patch \"tool.patch\" \"bin/tool\"\n"
      "patch-if \"notes.txt\" \"notes.patch\" \"notes.txt\"\n"
      "patch-if \"absent/marker\" \"never.patch\" \"keep.txt\"\n"
      "add-if \"plugins/enabled\" \"plugins/plugin.cfg\"\n"
      "add-if \"absent/marker\" \"skipped.txt\"\n"
      "remove \"gone.txt\"\n"
      "rmdir \"empty/\"\n"
      "rmrfdir \"cache/\"\n",
      {{"docs/new.txt", "new doc"},
       {"tool.patch", MakePatch(old_binary, new_binary)},
       {"notes.patch", MakePatch("notes 1", "notes 2")},
       {"plugins/plugin.cfg", "plugin 2"},
       {"skipped.txt", "must not appear"}});

  UpdaterResult result = Update({}, KeepingNothing());

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Status(), "succeeded\n");
  // gone.txt, empty/ and cache/ with everything under it are missing from the expected tree.
  EXPECT_EQ(Snapshot(app_), (Tree{{"bin", "d 755"},
                                  {"bin/tool", "f 750 " + new_binary},
                                  {"docs", "d 755"},
                                  {"docs/new.txt", "f 644 new doc"},
                                  {"keep.txt", "f 644 untouched"},
                                  {"notes.txt", "f 644 notes 2"},
                                  {"plugins", "d 755"},
                                  {"plugins/enabled", "f 644 yes"},
                                  {"plugins/plugin.cfg", "f 644 plugin 2"}}));
  EXPECT_TRUE(ContainsInOrder(
      Log(), {"PREPARE ADD docs/new.txt", "PREPARE PATCH bin/tool", "PREPARE PATCH notes.txt",
              "PREPARE ADD plugins/plugin.cfg", "PREPARE REMOVEFILE gone.txt",
              "PREPARE REMOVEDIR empty/", "EXECUTE PATCH bin/tool", "FINISH REMOVEDIR cache/",
              "succeeded", "calling QuitProgressUI"}));
  // The temporary patch files are gone; only the manifest and the outcome stay.
  EXPECT_EQ(
      testing_support::ListTree(update_),
      (std::vector<std::string>{"update.kab", "update.log", "update.manifest", "update.status"}));
}

// Items compressed by writers this code did not make: Python's lzma module
// (xz) and the zstd program. A complete update (adds over a precomplete
// removal) and a partial one (a patch, an add, a removal) apply alike.
TEST_F(UpdaterTest, XzAndZstdItemsFromIndependentWritersApply) {
  // Each command reads the plain data on standard input and writes the compressed data to standard
  // output.
  struct Writer {
    const char* name;
    const char* command;  // standard input to standard output
  };
  const Writer writers[] = {
      {"python lzma",
       "python3 -c 'import lzma, sys; "
       "sys.stdout.buffer.write(lzma.compress(sys.stdin.buffer.read(), preset=6))'"},
      {"python lzma x86 filter",
       "python3 -c 'import lzma, sys; sys.stdout.buffer.write(lzma.compress("
       "sys.stdin.buffer.read(), filters=[{\"id\": lzma.FILTER_X86}, "
       "{\"id\": lzma.FILTER_LZMA2, \"preset\": 6}]))'"},
      {"zstd program", "zstd -q -19 -c"},
  };
  // 300000 bytes where byte i is i*7 mod 251, so byte 1 is 7 and byte 36 is 252 mod 251 = 1; the
  // data includes NUL bytes.
  std::string old_binary(300000, '\0'), new_binary;
  for (size_t i = 0; i < old_binary.size(); ++i) old_binary[i] = static_cast<char>(i * 7 % 251);
  new_binary = old_binary;
  // The new binary differs from the old one only in the 5 bytes at offset 1000.
  new_binary.replace(1000, 5, "NEW!!");
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    // Writes data to root_/plain, runs the writer through shell redirections into root_/packed and
    // returns those bytes; a failing command fails the expectation and shows its output.
    auto compress = [&](const std::string& data) {
      WriteFile(root_ / "plain", data);
      std::string output;
      EXPECT_EQ(
          testing_support::RunCommand(std::string(writer.command) + " < '" + (root_ / "plain") +
                                          "' > '" + (root_ / "packed") + "'",
                                      &output),
          0)
          << output;
      return ReadFile(root_ / "packed");
    };
    auto write = [&](const std::string& manifest,
                     const std::vector<std::pair<std::string, std::string>>& items) {
      // The manifest is compressed by the same writer; CreatorArchive stores every item exactly as
      // it is given.
      std::vector<test_formats::ArchiveItem> stored = {{"updatev2.manifest", compress(manifest)}};
      for (const auto& [name, data] : items) stored.push_back({name, compress(data)});
      WriteFile(update_ + "/update.kab", test_formats::CreatorArchive(stored, "release", "2"));
    };

    // Each writer starts from a fresh, empty app_, so the complete update never meets files left
    // by an earlier writer.
    testing_support::RunCommand("rm -rf '" + app_ + "' && mkdir -p '" + app_ + "'");
    WriteFile(app_ + "/precomplete", "remove \"precomplete\"\nremove \"bin/tool\"\n");
    WriteFile(app_ + "/bin/tool", "version 0");
    write("type \"complete\"\nadd \"precomplete\"\nadd \"bin/tool\"\nadd \"notes.txt\"\n",
          {{"precomplete", "remove \"precomplete\"\nremove \"bin/tool\"\n"},
           {"bin/tool", old_binary},
           {"notes.txt", "notes 1"}});
    // ASSERT_EQ returns from the whole test, so that no partial update is applied to a tree the
    // complete one did not produce.
    EXPECT_EQ(Update().status, 0);
    ASSERT_EQ(Status(), "succeeded\n");
    // EXPECT_TRUE with == is used so that a mismatch does not print two 300000-byte strings.
    EXPECT_TRUE(ReadFile(app_ + "/bin/tool") == old_binary);
    EXPECT_EQ(ReadFile(app_ + "/notes.txt"), "notes 1");

    // The patch turns the old_binary installed by the complete update into new_binary.
    write(
        "type \"partial\"\npatch \"bin/tool.patch\" \"bin/tool\"\nadd \"docs/new.txt\"\n"
        "remove \"notes.txt\"\n",
        {{"bin/tool.patch", MakePatch(old_binary, new_binary)}, {"docs/new.txt", "new doc"}});
    EXPECT_EQ(Update().status, 0);
    ASSERT_EQ(Status(), "succeeded\n");
    EXPECT_TRUE(ReadFile(app_ + "/bin/tool") == new_binary);
    EXPECT_EQ(ReadFile(app_ + "/docs/new.txt"), "new doc");
    EXPECT_FALSE(Exists(app_ + "/notes.txt"));
  }
}

TEST_F(UpdaterTest, ManifestItemIsTakenFromUpdatev2FirstThenFromTheOldName) {
  struct Case {
    const char* name;
    std::vector<ArchiveItem> items;
    std::string status;
    std::string installed;
  };
  // Each case names the manifest items present, the status that is expected, and the one file the
  // manifest should have added, or none.
  const std::vector<Case> cases = {
      {"both",
       {{"updatev2.manifest", "add \"v2\"\n"},
        {"update.manifest", "add \"v1\"\n"},
        {"v1", "1"},
        {"v2", "2"}},
       "succeeded\n",
       "v2"},
      {"old name only", {{"update.manifest", "add \"v1\"\n"}, {"v1", "1"}}, "succeeded\n", "v1"},
      {"neither", {{"v1", "1"}}, "failed: 6\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The installation is rebuilt empty for each case, so ListTree shows only that case's file.
    testing_support::RemoveTree(app_);
    MakeDirs(app_);
    e2e::WriteUpdateArchive(update_ + "/update.kab", c.items);
    UpdaterResult result = Update({}, KeepingNothing());
    EXPECT_EQ(Status(), c.status);
    // The exit status is 1 exactly when the case expects a failure, which is when there is no
    // installed file.
    EXPECT_EQ(result.status, c.installed.empty() ? 1 : 0);
    if (c.installed.empty()) {
      EXPECT_TRUE(ContainsInOrder(Log(), {"DoUpdate: error extracting manifest file", "failed: 6",
                                          "calling QuitProgressUI"}));
      EXPECT_TRUE(Snapshot(app_).empty());
    } else {
      EXPECT_EQ(testing_support::ListTree(app_), std::vector<std::string>{c.installed});
    }
  }
}

// ---------------------------------------------------------------------------
// Failed updates leave the installation as it was

class FailedUpdateTest : public UpdaterTest {
 protected:
  // Files with different modes, an empty directory and a relative symbolic link, so that comparing
  // snapshots also checks modes and links after the rollback.
  void SetUp() override {
    UpdaterTest::SetUp();
    WriteFile(app_ + "/a.txt", "a 1");
    WriteFile(app_ + "/b.txt", "b 1", 0600);
    WriteFile(app_ + "/lib/c.bin", "c 1 binary");
    WriteFile(app_ + "/lib/d.bin", "d 1 binary", 0755);
    MakeDirs(app_ + "/empty");
    symlink("a.txt", (app_ + "/link").c_str());
  }
};

TEST_F(FailedUpdateTest, FailureLeavesTheTreeExactlyAsBefore) {
  // Each manifest changes files before the failing instruction, so a missing
  // rollback shows in the tree.
  const std::string good_actions =
      "add \"a.txt\"\nadd \"lib/n.txt\"\nremove \"b.txt\"\nrmdir \"empty/\"\n"
      "patch \"c.patch\" \"lib/c.bin\"\n";
  struct Case {
    const char* name;
    std::string failing_line;
    int code;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"prepare: patch item missing",
       "patch \"missing.patch\" \"lib/d.bin\"\n",
       6,
       {"PREPARE PATCH lib/d.bin", "failed: 6"}},
      {"prepare: remove of a directory",
       "remove \"empty\"\n",
       42,
       {"path present, but not a file: empty", "failed: 42"}},
      {"execute: add of an item the archive lacks",
       "add \"lib/d.bin\"\n",
       6,
       {"EXECUTE ADD lib/d.bin", "### execution failed", "FINISH ADD a.txt", "failed: 6"}},
      {"execute: patch over a changed file",
       "patch \"wrong.patch\" \"lib/d.bin\"\n",
       4,
       {"EXECUTE PATCH lib/d.bin", "LoadSourceFile failed", "### execution failed",
        "FINISH PATCH lib/c.bin", "failed: 4"}},
      {"execute: patch over a missing file",
       "patch \"c.patch\" \"lib/absent.bin\"\n",
       6,
       {"EXECUTE PATCH lib/absent.bin", "### execution failed", "failed: 6"}},
  };
  // Taken once: every case must bring the tree back to exactly this state.
  const Tree before = Snapshot(app_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c.patch fits the real "c 1 binary"; wrong.patch is made from "d 0 binary", which does not
    // match lib/d.bin's "d 1 binary", so applying it fails during execution.
    WriteArchive(good_actions + c.failing_line,
                 {{"a.txt", "a 2"},
                  {"lib/n.txt", "n 2"},
                  {"c.patch", MakePatch("c 1 binary", "c 2 binary!")},
                  {"wrong.patch", MakePatch("d 0 binary", "d 2 binary")}});
    UpdaterResult result = Update();
    // Every failure kind ends with exit status 1; only update.status carries its code.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(Status(), "failed: " + std::to_string(c.code) + "\n");
    EXPECT_EQ(Snapshot(app_), before);
    auto log = Log();
    EXPECT_TRUE(ContainsInOrder(log, c.log));
    EXPECT_EQ(log.back(), "calling QuitProgressUI");
    // No numbered patch file outlives the update.
    EXPECT_FALSE(Exists(update_ + "/0.patch"));
    EXPECT_FALSE(Exists(update_ + "/1.patch"));
  }
}

TEST_F(UpdaterTest, MissingArchiveFailsWithReadErrorAndWritesNoManifest) {
  UpdaterResult result = Update();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(Status(), "failed: 6\n");
  std::vector<std::string> expected = StartLines();
  expected.insert(expected.end(),
                  {"archive not verified: no trusted keys",
                   "could not open the archive " + update_ + "/update.kab (errno=2)", "failed: 6",
                   "calling QuitProgressUI"});
  // Compared as a whole: the exact sequence of log lines, nothing before, between or after.
  EXPECT_EQ(Log(), expected);
  EXPECT_FALSE(Exists(update_ + "/update.manifest"));
}

TEST_F(UpdaterTest, ManifestOfCommentsOnlyFailsAsAnEmptyActionList) {
  // Comment lines give no instructions, so the updater stops with code 40.
  WriteArchive("# nothing\n# to do\n");
  UpdaterResult result = Update();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(Status(), "failed: 40\n");
  std::vector<std::string> expected = StartLines();
  expected.insert(expected.end(), {"archive not verified: no trusted keys", "empty action list",
                                   "failed: 40", "calling QuitProgressUI"});
  EXPECT_EQ(Log(), expected);
}

// ---------------------------------------------------------------------------
// Early exits of main

TEST_F(UpdaterTest, TooFewArgumentsPrintTheUsageAndCreateNothing) {
  // No arguments, and then the update directory alone; running in root_ shows that not even a
  // relative path gets created.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {update_}}) {
    SCOPED_TRACE(args.size());
    UpdaterResult result = RunUpdater(args, UpdaterOptions().In(root_.path()));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.error_output, kUsage);
    EXPECT_TRUE(Snapshot(update_).empty());
  }
}

// The installation commands and options: what each command line answers
// and that a refused one creates nothing, not even a directory named after
// the mistyped option.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;  // "DIR" stands for a plain directory, "INSTALL" for app_
  int status;
  std::string error_output;  // exact; "USAGE" stands for the full usage text
};

// GoogleTest uses this overload to print a parameter as its name instead of its raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class CommandLineTest : public UpdaterTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

// The lines of --help that follow kUsage; the whole usage text is kUsage followed by this.
constexpr char kFullUsageTail[] =
    "       updater --recover install-dir    finish an interrupted update\n"
    "       updater --status install-dir     the installed and the previous version\n"
    "       updater --confirm install-dir    the installed version works: keep it\n"
    "       updater --rollback install-dir   go back to the previous version\n"
    "       updater --version\n"
    "       updater --help\n";

TEST_P(CommandLineTest, AnswersAndCreatesNothingElse) {
  const CommandLineCase& c = GetParam();
  const std::string plain = root_ / "plain";
  MakeDirs(plain);
  std::vector<std::string> args;
  for (const std::string& arg : c.args) {
    // Placeholders become real paths: "DIR" becomes an existing plain directory, "INSTALL" becomes
    // app_.
    args.push_back(arg == "DIR" ? plain : arg == "INSTALL" ? app_ : arg);
  }
  // A snapshot of all of root_, compared after the run, shows that the command created and removed
  // nothing.
  const auto before = Snapshot(root_.path());
  UpdaterResult result = RunUpdater(args, UpdaterOptions().In(root_.path()));
  EXPECT_EQ(result.status, c.status);
  std::string expected = c.error_output;
  // Only the first "USAGE" is replaced. The usage text spells its directories in lowercase, and
  // find is case sensitive, so the later search for "DIR" cannot hit them.
  if (size_t at = expected.find("USAGE"); at != std::string::npos) {
    expected.replace(at, 5, std::string(kUsage) + kFullUsageTail);
  }
  if (size_t at = expected.find("DIR"); at != std::string::npos) expected.replace(at, 3, plain);
  EXPECT_EQ(result.error_output, expected);
  EXPECT_EQ(Snapshot(root_.path()), before);
}

// Each case is named after param.name, so a failing command line shows in the test name.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"MistypedOption",
                        {"--stauts", "inst"},
                        2,
                        "updater: unknown option or wrong arguments: --stauts\nUSAGE"},
        CommandLineCase{"UnknownOptionAlone",
                        {"--frobnicate"},
                        2,
                        "updater: unknown option or wrong arguments: --frobnicate\nUSAGE"},
        CommandLineCase{"KnownOptionWithoutItsDirectory",
                        {"--status"},
                        2,
                        "updater: unknown option or wrong arguments: --status\nUSAGE"},
        CommandLineCase{"KnownOptionWithTooMany",
                        {"--rollback", "a", "b"},
                        2,
                        "updater: unknown option or wrong arguments: --rollback\nUSAGE"},
        CommandLineCase{"StatusOfAPlainDirectory",
                        {"--status", "DIR"},
                        1,
                        "updater: --status: not an installation (no updater.ini, .zav-journal or "
                        ".zav-previous): DIR\n"},
        CommandLineCase{"ConfirmOfAPlainDirectory",
                        {"--confirm", "DIR"},
                        1,
                        "updater: --confirm: not an installation (no updater.ini, .zav-journal "
                        "or .zav-previous): DIR\n"},
        CommandLineCase{"RollbackOfAPlainDirectory",
                        {"--rollback", "DIR"},
                        46,
                        "updater: nothing to roll back to: no previous version is kept in DIR\n"},
        CommandLineCase{"RollbackOfAMissingDirectory",
                        {"--rollback", "missing"},
                        34,
                        "updater: --rollback: not an installation (no updater.ini, .zav-journal "
                        "or .zav-previous): missing\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, HelpPrintsTheFullUsageOnTheStandardOutput) {
  std::string output;
  // --help writes to standard output and exits with 0; standard error is thrown away so that only
  // the usage text is compared.
  EXPECT_EQ(testing_support::RunCommand(std::string(UPDATER_PATH) + " --help 2>/dev/null", &output),
            0);
  EXPECT_EQ(output, std::string(kUsage) + kFullUsageTail);
}

// Any of the updater's own files makes a directory an installation, also
// the journal of an interrupted update alone.
TEST_F(UpdaterTest, InstallationCommandsAcceptTheUpdatersStateAsAnInstallation) {
  // Each of the three files, empty and on its own, is enough.
  for (const char* own : {"updater.ini", ".zav-journal", ".zav-previous"}) {
    SCOPED_TRACE(own);
    const std::string install = root_ / (std::string("install") + own);
    MakeDirs(install);
    WriteFile(install + "/" + own, "");
    std::string output;
    EXPECT_EQ(
        testing_support::RunCommand(std::string(UPDATER_PATH) + " --confirm " + install, &output),
        0);
    EXPECT_EQ(output, "nothing to confirm: no previous version is kept\n");
  }
}

// An apply-to directory longer than the updater's paths is refused whole,
// before anything changes: no part of it is created, nothing is removed.
TEST_F(UpdaterTest, OverLongApplyToDirectoryIsRefusedBeforeAnythingChanges) {
  // Directory names of 100 characters are added until the path is longer than 1030 bytes, so it
  // goes past the 1023-byte limit whatever the length of root_.
  std::string apply_to = root_.path();
  while (apply_to.size() <= 1030) apply_to += "/" + std::string(100, 'd');
  WriteArchive("add \"a\"\n", {{"a", "a"}});
  UpdaterResult result = RunUpdater({update_, apply_to});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      result.error_output,
      "updater: failed: 34: the apply-to directory is longer than 1023 bytes: " + apply_to + "\n");
  EXPECT_EQ(Status(), "failed: 34\n");
  // Not even the first new directory level is created.
  EXPECT_FALSE(Exists(root_ / std::string(100, 'd')));
}

TEST_F(UpdaterTest, OverLongUpdateDirectoryIsRefusedBeforeAnythingChanges) {
  std::string update = root_.path();
  while (update.size() <= 1030) update += "/" + std::string(100, 'u');
  WriteFile(app_ + "/a", "old");
  UpdaterResult result = RunUpdater({update, app_});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.error_output,
            "updater: the update directory is longer than 1023 bytes: " + update + "\n");
  EXPECT_FALSE(Exists(root_ / std::string(100, 'u')));
  EXPECT_EQ(ReadFile(app_ + "/a"), "old");
  // ListTree marks directories with a trailing slash; the update directory stays empty and app/a
  // keeps its content.
  EXPECT_EQ(testing_support::ListTree(root_.path()),
            (std::vector<std::string>{"app/", "app/a", "update/"}));
}

TEST_F(UpdaterTest, ReplaceRequestWithoutInstallationDirectoryStopsBeforeTheLog) {
  // An empty apply-to directory in a replace request is refused before update.log is opened, so
  // the update directory stays empty.
  UpdaterResult result = RunUpdater({update_, "", "1/replace"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.error_output, "Could not get the installation directory\n");
  EXPECT_TRUE(Snapshot(update_).empty());
}

TEST_F(UpdaterTest, StatusFileThatCannotBeWrittenStopsTheUpdate) {
  MakeDirs(update_ + "/update.status");  // a directory cannot be opened as the file
  WriteArchive("add \"a\"\n", {{"a", "a"}});
  EXPECT_EQ(Update().status, 1);
  EXPECT_EQ(Log(), std::vector<std::string>{"failed setting status to 'applying'"});
  EXPECT_TRUE(Snapshot(app_).empty());
}

TEST_F(UpdaterTest, ApplyToDirectoryThatCannotBeCreatedStopsAfterApplying) {
  // A regular file stands where a directory should be, so the directory root_/file/app can never
  // be created.
  WriteFile(root_ / "file", "a file, not a directory");
  WriteArchive("add \"a\"\n", {{"a", "a"}});
  EXPECT_EQ(RunUpdater({update_, root_ / "file/app"}).status, 1);
  // The status was written before the failure and has no newline; nothing was logged.
  EXPECT_EQ(Status(), "applying");
  EXPECT_TRUE(Log().empty());
}

TEST_F(UpdaterTest, MissingApplyToDirectoryIsCreated) {
  WriteArchive("add \"a\"\n", {{"a", "a"}});
  std::string fresh = root_ / "fresh";
  // The apply-to directory does not exist beforehand.
  EXPECT_EQ(RunUpdater({update_, fresh}, KeepingNothing()).status, 0);
  EXPECT_EQ(Snapshot(fresh), (Tree{{"a", "f 644 a"}}));
}

// pthread_create fails once the user's process limit is reached. A user id
// of its own keeps other processes out of the count.
TEST_F(UpdaterTest, WorkerThatCannotStartLeavesApplyingAndStillRelaunches) {
  // Both directories are given to this user so it can write them; root_ is made 0777 so that it
  // can also create the record file there.
  constexpr uid_t kLoneUser = 54321;
  chown(update_.c_str(), kLoneUser, kLoneUser);
  chown(app_.c_str(), kLoneUser, kLoneUser);
  WriteArchive("add \"a\"\n", {{"a", "a"}});
  std::string record = root_ / "record";
  chmod(root_.path().c_str(), 0777);

  // An RLIMIT_NPROC of 1 under that user counts the updater process itself, so it cannot start
  // another thread.
  UpdaterOptions options = UpdaterOptions().Env("RELAUNCH_RECORD=" + record).As(kLoneUser, 1);

  EXPECT_EQ(Update({}, options).status, 1);
  EXPECT_EQ(Status(), "applying");
  std::vector<std::string> expected = StartLines();
  expected.push_back("failed to start the update thread");
  EXPECT_EQ(Log(), expected);
  EXPECT_TRUE(Snapshot(app_).empty());

  // The exit status is now the recorder's (which a sanitizer build cannot
  // finish cleanly under this process limit); its record shows that it ran.
  Update({"0", root_.path(), RELAUNCH_RECORDER_PATH}, options);
  EXPECT_EQ(Status(), "applying");
  EXPECT_TRUE(ContainsInOrder(ReadLines(record), {"argv[0]=" RELAUNCH_RECORDER_PATH}));
}

// ---------------------------------------------------------------------------
// Relaunching the application

class RelaunchTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    MakeDirs(callback_dir_);
  }
  // env is copied first, then the entry naming the record file is added, so the caller's entries
  // stay in front.
  UpdaterOptions Recording(std::vector<std::string> env = {}) const {
    UpdaterOptions options;
    options.env = env;
    return options.Env("RELAUNCH_RECORD=" + record_);
  }
  std::string callback_dir_ = root_ / "callback";
  std::string record_ = root_ / "record";
};

TEST_F(RelaunchTest, CallbackProgramReplacesTheUpdaterWhateverTheOutcome) {
  // The first pass writes the archive and the update succeeds; the second removes it, so the
  // update fails with code 6, yet the program is still run.
  for (bool archive_present : {true, false}) {
    SCOPED_TRACE(archive_present ? "succeeded" : "failed");
    if (archive_present) WriteArchive("add \"a\"\n", {{"a", "a"}});
    if (!archive_present) unlink((update_ + "/update.kab").c_str());
    // Removed each time, so each pass reads only its own record.
    unlink(record_.c_str());

    // "0" is the wait pid; "y z" checks that an argument containing a space reaches the program as
    // one argument.
    UpdaterResult result =
        Update({"0", callback_dir_, RELAUNCH_RECORDER_PATH, "-x", "y z"}, Recording());

    // The recorder replaced the updater in the same process, so its exit status is the one
    // returned.
    EXPECT_EQ(result.status, 0) << "exit status of the recorder";
    // The recorder sees NO_EM_RESTART set but empty, ZAV_LAUNCHED_CHILD set to 1 and both
    // ZAV_OS_UPDATE and ZAV_PROCESS_UPDATES removed.
    EXPECT_EQ(
        ReadLines(record_),
        (std::vector<std::string>{"argv[0]=" RELAUNCH_RECORDER_PATH, "argv[1]=-x", "argv[2]=y z",
                                  "cwd=" + callback_dir_, "NO_EM_RESTART=", "ZAV_LAUNCHED_CHILD=1",
                                  "ZAV_OS_UPDATE unset", "ZAV_PROCESS_UPDATES unset"}));
    EXPECT_EQ(Status(), archive_present ? "succeeded\n" : "failed: 6\n");
  }
}

TEST_F(RelaunchTest, WorkingDirectoryWithoutProgramRelaunchesNothing) {
  WriteArchive("add \"a\"\n", {{"a", "a"}});
  EXPECT_EQ(Update({"0", callback_dir_}, Recording()).status, 0);
  EXPECT_FALSE(Exists(record_));
}

TEST_F(RelaunchTest, UnenterableWorkingDirectoryIsLoggedAndTheProgramStillRuns) {
  WriteArchive("add \"a\"\n", {{"a", "a"}});
  // The callback directory does not exist, so the program is started in app_ instead.
  EXPECT_EQ(Update({"0", root_ / "absent", RELAUNCH_RECORDER_PATH}, Recording()).status, 0);
  EXPECT_TRUE(ContainsInOrder(ReadLines(record_), {"cwd=" + app_}));
  auto log = Log();
  // The warning is the last line of the log, written just before the program is run.
  EXPECT_EQ(log.back(), "Warning: chdir failed");
}

TEST_F(RelaunchTest, ProgramThatCannotBeExecutedLeavesTheUpdatersStatus) {
  WriteArchive("add \"a\"\n", {{"a", "a"}});
  // When the program cannot be executed, the updater exits with its own outcome: 0 after a
  // success, then 1 after the failure without an archive.
  EXPECT_EQ(Update({"0", callback_dir_, root_ / "no-such-program"}).status, 0);
  unlink((update_ + "/update.kab").c_str());
  EXPECT_EQ(Update({"0", callback_dir_, root_ / "no-such-program"}).status, 1);
}

TEST_F(RelaunchTest, OsUpdateIsPassedOnDefinedAndEmpty) {
  WriteArchive("add \"a\"\n", {{"a", "a"}});
  for (const char* entry : {"ZAV_OS_UPDATE=yes", "ZAV_OS_UPDATE="}) {
    SCOPED_TRACE(entry);
    // The record must contain exactly "ZAV_OS_UPDATE=", so a value of "yes" also reaches the
    // program as an empty value.
    EXPECT_EQ(Update({"0", callback_dir_, RELAUNCH_RECORDER_PATH}, Recording({entry})).status, 0);
    EXPECT_TRUE(ContainsInOrder(ReadLines(record_), {"ZAV_OS_UPDATE="}));
  }
}

// ---------------------------------------------------------------------------
// Waiting for the application

class WaitTest : public UpdaterTest {
 protected:
  // The update writes "update" over marker.txt; a process that writes
  // "application" there when it ends shows whether the update came after it.
  void SetUp() override {
    UpdaterTest::SetUp();
    // The archive replaces marker.txt with "update" in every WaitTest.
    WriteFile(app_ + "/marker.txt", "before");
    WriteArchive("add \"marker.txt\"\n", {{"marker.txt", "update"}});
  }
  std::string Marker() const { return ReadFile(app_ + "/marker.txt"); }
};

// The application is not the updater's child: it started the updater and
// went on running.
TEST_F(WaitTest, UpdateWaitsForAProcessThatIsNotItsChild) {
  int to_application[2];
  // With O_CLOEXEC the updater loses both ends at exec; an inherited write end would keep the
  // application from ever seeing end of file while the updater waits for it.
  ASSERT_EQ(pipe2(to_application, O_CLOEXEC), 0);  // the updater must not hold it
  fflush(nullptr);
  // The application is forked by the test, so it is not a child of the updater.
  pid_t application = fork();
  ASSERT_GE(application, 0);
  if (application == 0) {
    // The child closes its copy of the write end, so read sees end of file once the parent closes
    // its own; a failing read is retried until a byte or end of file comes.
    close(to_application[1]);
    char byte;
    while (read(to_application[0], &byte, 1) < 0) {
    }
    WriteFile(app_ + "/marker.txt", "application");
    _exit(0);
  }
  close(to_application[0]);

  TempDir scratch;
  // The application's pid is passed as the wait pid.
  pid_t updater =
      e2e::StartUpdater({update_, app_, std::to_string(application)}, {}, scratch / "stderr");
  // "applying" is written just before the wait; the marker's final text
  // shows whether the update then came after the application.
  ASSERT_TRUE(e2e::WaitUntil([&] { return Status() == "applying"; }, updater))
      << "the updater ended or did not start: " << ReadFile(scratch / "stderr");
  // The update has not run while the application lives.
  EXPECT_EQ(Marker(), "before");
  // waitpid with WNOHANG returns 0 for a child that has not ended yet.
  EXPECT_EQ(waitpid(updater, nullptr, WNOHANG), 0) << "the updater is still waiting";
  EXPECT_EQ(Log(), std::vector<std::string>{}) << "nothing logged before the wait ends";

  close(to_application[1]);  // lets the application end
  ASSERT_EQ(e2e::WaitForExit(application), 0);
  // The update can run only once the application has ended.
  EXPECT_EQ(e2e::WaitForExit(updater), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(Marker(), "update");
}

TEST_F(WaitTest, UpdateWaitsForItsOwnChild) {
  // exec keeps the process id, so the background job becomes the updater's
  // child. The patch applies only to what the job writes when it ends.
  WriteArchive("patch \"m.patch\" \"marker.txt\"\n",
               {{"m.patch", MakePatch("application", "update")}});
  // The job sleeps 0.3 s before writing; exec keeps the shell's pid for the updater, so $! is its
  // own child, and the escaped $ gets through the double quotes of the outer command to the inner
  // shell. The patch fits only "application", so an update that did not wait would fail.
  std::string script = "(sleep 0.3; printf application > '" + app_ + "/marker.txt') & exec '" +
                       std::string(UPDATER_PATH) + "' '" + update_ + "' '" + app_ + "' \\$!";
  std::string output;
  EXPECT_EQ(
      testing_support::RunCommand("env -u DISPLAY timeout 30 sh -c \"" + script + "\"", &output), 0)
      << output;
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(Marker(), "update");
}

TEST_F(WaitTest, OwnProcessIdDoesNotHoldTheUpdate) {
  // exec keeps the shell's process id, so $$ names the updater itself.
  std::string script =
      "exec '" + std::string(UPDATER_PATH) + "' '" + update_ + "' '" + app_ + "' \\$\\$";
  std::string output;
  EXPECT_EQ(
      testing_support::RunCommand("env -u DISPLAY timeout 30 sh -c \"" + script + "\"", &output), 0)
      << output;
  // Waiting on its own pid would never end; success within the timeout shows that it did not wait.
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(Marker(), "update");
}

TEST_F(WaitTest, WaitPidsThatNameNoProcessDoNotHoldTheUpdate) {
  // The child ends at once and is reaped, so its pid should name no process when the updater sees
  // it.
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(e2e::WaitForExit(ended), 0);
  // A reaped pid, zero, a negative number, text that is not a number and an empty string: none of
  // them should block the update.
  for (const std::string& wait_pid : {std::to_string(ended), std::string("0"), std::string("-5"),
                                      std::string("abc"), std::string("")}) {
    SCOPED_TRACE(wait_pid);
    WriteFile(app_ + "/marker.txt", "before");
    EXPECT_EQ(Update({wait_pid}).status, 0);
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_EQ(Marker(), "update");
    // The first log line is the one of a normal update, not of a background update or a replace
    // request.
    EXPECT_EQ(Log().front(), "SOURCE DIRECTORY " + update_) << "normal mode";
  }
}

// ---------------------------------------------------------------------------
// Directories given relative or with a trailing slash

TEST_F(UpdaterTest, RelativeDirectoriesAreResolvedAgainstTheStartingDirectory) {
  WriteArchive("add \"a\"\n", {{"a", "a"}});
  // Both directories are relative to root_; "app/" loses its slash, so the log shows exactly app_.
  UpdaterResult result = RunUpdater({"update", "app/"}, KeepingNothing().In(root_.path()));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(Snapshot(app_), (Tree{{"a", "f 644 a"}}));
  EXPECT_TRUE(ContainsInOrder(Log(), StartLines()));
}

TEST_F(UpdaterTest, AbsoluteDirectoriesAreKeptAsGivenLessOneTrailingSlash) {
  WriteArchive("add \"a\"\n", {{"a", "a"}});
  // The doubled and the "." path parts stay as given; only one trailing slash is dropped, so
  // "app//" is logged as ".../app/".
  std::string update_spelling = root_.path() + "//update";
  std::string app_spelling = root_.path() + "/./app//";
  EXPECT_EQ(RunUpdater({update_spelling, app_spelling}, KeepingNothing()).status, 0);
  EXPECT_TRUE(ContainsInOrder(Log(), {"SOURCE DIRECTORY " + update_spelling,
                                      "DESTINATION DIRECTORY " + root_.path() + "/./app/"}));
  EXPECT_EQ(Snapshot(app_), (Tree{{"a", "f 644 a"}}));
}

// ---------------------------------------------------------------------------
// Background updates and replace requests

class StagedUpdateTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    WriteFile(app_ + "/readme.txt", "version 1");
    WriteFile(app_ + "/bin/run", "run 1", 0755);
    symlink("bin/run", (app_ + "/run-link").c_str());
  }
  // The staged copy is inside the installation, and the backup is a sibling with ".bak" added.
  std::string staged_ = app_ + "/updated";
  std::string backup_ = app_ + ".bak";
};

// The installation without its staged directory.
Tree WithoutStaged(Tree tree) {
  // Removes every entry whose path starts with "updated": the directory itself and everything
  // below it.
  std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("updated"); });
  return tree;
}

TEST_F(StagedUpdateTest, BackgroundUpdateAppliesToACopyAndSkipsStagedAndUpdates0InAnyCase) {
  // The leftover is not in the expected staged tree, so staging starts after it has been removed.
  WriteFile(staged_ + "/leftover", "from an earlier staging");
  // The expected tree has neither UPDATED nor Updates/0, so the top-level names staged and
  // updates/0 are skipped whatever their letter case; Updates itself is still copied, only empty.
  WriteFile(app_ + "/UPDATED/x", "skipped: the staged directory in another case");
  WriteFile(app_ + "/updates/0/pending.kab", "skipped");
  WriteFile(app_ + "/Updates/0/other", "skipped in another case");
  WriteFile(app_ + "/updates/1/kept", "copied");
  WriteFile(app_ + "/lib/updated", "copied: only the top-level name is skipped");
  WriteArchive("add \"readme.txt\"\nremove \"bin/run\"\n", {{"readme.txt", "version 2"}});
  // Taken before the run; the installation outside the staged copy must come through unchanged.
  const Tree installation = WithoutStaged(Snapshot(app_));

  // A wait pid of "-1" requests a background update into the staged copy.
  UpdaterResult result = RunUpdater({update_, staged_, "-1"});

  EXPECT_EQ(result.status, 0);
  // A background update ends with "applied", not "succeeded".
  EXPECT_EQ(Status(), "applied\n");
  EXPECT_EQ(Snapshot(staged_),
            (Tree{{"Updates", "d 755"},
                  {"bin", "d 755"},
                  {"lib", "d 755"},
                  {"lib/updated", "f 644 copied: only the top-level name is skipped"},
                  {"readme.txt", "f 644 version 2"},
                  {"run-link", "l -> bin/run"},
                  {"updates", "d 755"},
                  {"updates/1", "d 755"},
                  {"updates/1/kept", "f 644 copied"}}));
  EXPECT_EQ(WithoutStaged(Snapshot(app_)), installation);
  auto log = Log();
  EXPECT_EQ(log.front(), "Performing a background update");
  EXPECT_TRUE(ContainsInOrder(
      log,
      {"SOURCE DIRECTORY " + update_, "DESTINATION DIRECTORY " + staged_, "PREPARE ADD readme.txt",
       "EXECUTE REMOVEFILE bin/run", "succeeded", "calling QuitProgressUI"}));
}

TEST_F(StagedUpdateTest, BackgroundUpdateOfTheSystemPackageStartsFromAnEmptyDirectory) {
  WriteArchive("add \"readme.txt\"\n", {{"readme.txt", "version 2"}});
  // With ZAV_OS_UPDATE set, even to an empty value, nothing from the installation is copied first.
  UpdaterResult result =
      RunUpdater({update_, staged_, "-1"}, UpdaterOptions().Env("ZAV_OS_UPDATE="));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Status(), "applied\n");
  EXPECT_EQ(Snapshot(staged_), (Tree{{"readme.txt", "f 644 version 2"}}));
}

TEST_F(StagedUpdateTest, FailedBackgroundUpdateReportsTheCode) {
  // The patch expects "version 0", but the staged copy has "version 1", so it fails with code 4.
  WriteArchive("patch \"p\" \"readme.txt\"\n", {{"p", MakePatch("version 0", "version 2")}});
  EXPECT_EQ(RunUpdater({update_, staged_, "-1"}).status, 1);
  EXPECT_EQ(Status(), "failed: 4\n");
  // The copy of readme.txt made in the staged copy before patching stays there unchanged.
  EXPECT_EQ(ReadFile(staged_ + "/readme.txt"), "version 1");
}

// An earlier staged copy that cannot be emptied (a directory of another
// user with a file inside, for an updater run by an ordinary user) stops the
// background update: staged over its rest, the copy would keep that one's
// files and the swap would install them.
TEST_F(StagedUpdateTest, EarlierStagedCopyThatCannotBeRemovedStopsTheUpdate) {
  WriteArchive("add \"readme.txt\"\n", {{"readme.txt", "version 2"}});
  WriteFile(staged_ + "/stale.txt", "from an earlier staging");
  WriteFile(staged_ + "/locked/stale.txt", "from an earlier staging");
  std::string output;
  // Everything goes to user 65534, then the locked directory back to root, so that user cannot
  // remove stale.txt inside it.
  ASSERT_EQ(testing_support::RunCommand("chown -R 65534:65534 '" + root_.path() + "'", &output), 0)
      << output;
  ASSERT_EQ(chown((staged_ + "/locked").c_str(), 0, 0), 0);
  const Tree installation = WithoutStaged(Snapshot(app_));

  UpdaterResult result = RunUpdater({update_, staged_, "-1"}, UpdaterOptions().As(65534));

  EXPECT_EQ(result.status, 1);
  // Code 7; the log shows that staging never began.
  EXPECT_EQ(Status(), "failed: 7\n");
  // Nothing was staged over the rest.
  const Tree staged = Snapshot(staged_);
  EXPECT_EQ(staged.count("locked/stale.txt"), 1u);
  EXPECT_EQ(staged.count("readme.txt"), 0u);
  EXPECT_EQ(WithoutStaged(Snapshot(app_)), installation);
  auto log = Log();
  EXPECT_TRUE(ContainsInOrder(log, {"Performing a background update",
                                    "could not remove the earlier staged copy " + staged_}));
  EXPECT_FALSE(e2e::HasLineStartingWith(log, "PREPARE ADD"));
  EXPECT_FALSE(e2e::HasLineStartingWith(log, "succeeded"));
}

TEST_F(StagedUpdateTest, ReplaceRequestSwapsTheStagedCopyIntoPlace) {
  // The log is appended to last-update.log, or to update.log without it.
  for (const char* log_name : {"last-update.log", "update.log"}) {
    SCOPED_TRACE(log_name);
    // Each pass rebuilds the installation, the staged copy and a leftover backup from nothing.
    testing_support::RemoveTree(app_);
    WriteFile(app_ + "/readme.txt", "version 1");
    WriteFile(staged_ + "/readme.txt", "version 2");
    WriteFile(staged_ + "/bin/run", "run 2", 0755);
    WriteFile(staged_ + "/updates/" + log_name, "earlier run\n");
    WriteFile(backup_ + "/junk", "left by an earlier attempt");
    // The log file is left out of the comparison, since the run appends to it.
    Tree staged = Snapshot(staged_);
    staged.erase(std::string("updates/") + log_name);

    // "0/replace" asks to swap the staged copy into the installation's place.
    UpdaterResult result = RunUpdater({update_, staged_, "0/replace"}, KeepingNothing());

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(Status(), "succeeded\n");
    // The old installation and the leftover junk are both gone after the swap.
    EXPECT_FALSE(Exists(backup_));
    Tree installed = Snapshot(app_);
    installed.erase(std::string("updates/") + log_name);
    EXPECT_EQ(installed, staged);
    // The new lines come after "earlier run" in the same file, which is now inside the
    // installation.
    EXPECT_EQ(
        ReadLines(app_ + "/updates/" + log_name),
        (std::vector<std::string>{
            "earlier run", "Performing a replace request", "SOURCE DIRECTORY " + update_,
            "DESTINATION DIRECTORY " + staged_,
            "Begin exchanging sourceDir (" + app_ + ") with the staged copy (" + staged_ + ")",
            "Now, remove the tmpDir", "succeeded", "calling QuitProgressUI"}));
  }
}

class ReplaceFallbackTest : public StagedUpdateTest {
 protected:
  std::string record_ = root_ / "record";
  // Replace-request arguments followed by a callback directory and the recorder, so the relaunch
  // shows the environment.
  std::vector<std::string> RelaunchArgs() const {
    return {update_, staged_, "0/replace", root_.path(), RELAUNCH_RECORDER_PATH};
  }
};

TEST_F(ReplaceFallbackTest, MissingStagedCopyMovesTheInstallationBack) {
  struct Case {
    std::string env;  // an environment entry, if not empty
    std::string status;
    std::string process_updates;
  };
  // Without ZAV_NO_REPLACE_FALLBACK the update is put back to "pending" and the relaunched program
  // sees ZAV_PROCESS_UPDATES set; with it, even empty, the request fails with 6 and the variable
  // is removed.
  const std::vector<Case> cases = {
      {"", "pending", "ZAV_PROCESS_UPDATES="},
      {"ZAV_NO_REPLACE_FALLBACK=", "failed: 6\n", "ZAV_PROCESS_UPDATES unset"},
      {"ZAV_NO_REPLACE_FALLBACK=1", "failed: 6\n", "ZAV_PROCESS_UPDATES unset"},
  };
  const Tree installation = Snapshot(app_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    UpdaterOptions options;
    if (!c.env.empty()) options.Env(c.env);
    // StagedUpdateTest never creates staged_, so there is no staged copy to swap.
    EXPECT_EQ(RunUpdater({update_, staged_, "0/replace"}, options).status, 1);
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(Snapshot(app_), installation);
    EXPECT_FALSE(Exists(backup_));

    // Options of the first run are reused, only with the record file added.
    options.Env("RELAUNCH_RECORD=" + record_);
    EXPECT_EQ(RunUpdater(RelaunchArgs(), options).status, 0);
    EXPECT_TRUE(ContainsInOrder(ReadLines(record_), {c.process_updates}));
  }
}

// As an ordinary user (root ignores permission bits) a move fails when the
// installation's parent is not writable, or when the staged copy itself is
// not: moving a directory to another parent rewrites its "..".
TEST_F(ReplaceFallbackTest, FailedMoveLeavesTheInstallationInPlace) {
  struct Case {
    const char* name;
    bool lock_staged;  // else the installation's parent is locked
    std::vector<std::string> log;
  };
  // Two separate moves are expected here: first the installation goes to the backup, then the
  // staged copy, now under the backup, goes to the installation's place.
  const std::string first_move =
      "Begin moving sourceDir (" + app_ + ") to tmpDir (" + backup_ + ")";
  // A staged copy that cannot take the marker is swapped by three moves.
  const std::string second_move =
      "Begin moving newDir (" + backup_ + "/updated) to sourceDir (" + app_ + ")";
  const std::vector<Case> cases = {
      // The staged copy leaves the installation first, for the exchange.
      {"first move fails",
       false,
       {"Begin exchanging sourceDir (" + app_ + ") with the staged copy (" + staged_ + ")",
        "Moving the staged copy out failed, err: 13", "failed: 7", "calling QuitProgressUI"}},
      {"second move fails",
       true,
       {first_move, second_move, "Moving newDir to sourceDir failed, err: 7",
        "Now, try to move tmpDir back to sourceDir", "failed: 7", "calling QuitProgressUI"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(staged_ + "/readme.txt", "version 2");
    WriteFile(staged_ + "/updates/last-update.log", "");
    std::string output;
    ASSERT_EQ(testing_support::RunCommand("chown -R 65534:65534 '" + root_.path() + "'", &output),
              0)
        << output;
    if (c.lock_staged) {
      // A read-only staged copy cannot be moved to another parent, since its ".." would have to be
      // rewritten.
      chmod(staged_.c_str(), 0555);
    } else {
      // A parent owned by root with mode 0755 keeps user 65534 from moving the installation out of
      // it.
      chown(root_.path().c_str(), 0, 0);
      chmod(root_.path().c_str(), 0755);
    }
    const Tree installation = Snapshot(app_);

    // Without the fallback the staged copy stays, with the log inside.
    UpdaterOptions options = UpdaterOptions().As(65534).Env("ZAV_NO_REPLACE_FALLBACK=");
    EXPECT_EQ(RunUpdater({update_, staged_, "0/replace"}, options).status, 1);
    EXPECT_EQ(Status(), "failed: 7\n");
    EXPECT_FALSE(Exists(backup_));
    // The staged copy is left out of the comparison, since it keeps the log.
    EXPECT_EQ(WithoutStaged(Snapshot(app_)), WithoutStaged(installation));
    EXPECT_EQ(ReadFile(staged_ + "/readme.txt"), "version 2");
    // The log lies inside the staged copy, which stayed where it was.
    auto log = ReadLines(staged_ + "/updates/last-update.log");
    EXPECT_TRUE(ContainsInOrder(log, c.log));
    EXPECT_EQ(log.back(), "calling QuitProgressUI");

    // With it the update is pending again and the staged copy is discarded
    // where it can be (a locked one keeps its entries).
    EXPECT_EQ(RunUpdater({update_, staged_, "0/replace"}, UpdaterOptions().As(65534)).status, 1);
    EXPECT_EQ(Status(), "pending");
    EXPECT_FALSE(Exists(backup_));
    EXPECT_EQ(WithoutStaged(Snapshot(app_)), WithoutStaged(installation));
    // Only a staged copy made read-only survives the discard.
    EXPECT_EQ(Exists(staged_), c.lock_staged);

    // The parent may now belong to root, so its mode is set back before the staged copy is
    // removed; the next case changes owners again anyway.
    chmod(root_.path().c_str(), 0700);
    testing_support::RemoveTree(staged_);
  }
}

TEST_F(StagedUpdateTest, RelativeStagedDirectoryStagesTheRightInstallation) {
  WriteArchive("add \"readme.txt\"\n", {{"readme.txt", "version 2"}});
  // "app/updated/" relative to root_ names staged_, so app_ is the installation that gets copied.
  UpdaterResult result =
      RunUpdater({"update", "app/updated/", "-1"}, UpdaterOptions().In(root_.path()));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Status(), "applied\n");
  EXPECT_EQ(Snapshot(staged_), (Tree{{"bin", "d 755"},
                                     {"bin/run", "f 755 run 1"},
                                     {"readme.txt", "f 644 version 2"},
                                     {"run-link", "l -> bin/run"}}));
  // The installation itself keeps version 1.
  EXPECT_EQ(ReadFile(app_ + "/readme.txt"), "version 1");
}

}  // namespace

// ---------------------------------------------------------------------------
// Recovery of an interrupted update, and one updater at a time

namespace {

// What an update killed in Execute leaves: "a" already replaced, the old
// "a" at its backup, "new.txt" created, and the journal naming them.
class InterruptedUpdateTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    WriteFile(app_ + "/a.zav-backup", "old a");
    WriteFile(app_ + "/a", "new a");
    WriteFile(app_ + "/sub/new.txt", "new file");
    // Left by some earlier run: not this update's, so never touched.
    WriteFile(app_ + "/b.zav-backup", "stale");
    WriteFile(app_ + "/b", "b");
    struct stat status;
    stat((app_ + "/a.zav-backup").c_str(), &status);
    // a's entry names the backup by the device and inode read just above; b's entry carries the
    // device but not b.zav-backup's inode, and the tests expect b and its backup to stay as they
    // are.
    journal_ = "zav-journal 1\nfile 1 " + std::to_string(status.st_dev) + " " +
               std::to_string(status.st_ino) + " a\nfile 1 " + std::to_string(status.st_dev) +
               " 1 b\ndir sub\nfile 0 0 0 sub/new.txt\nend\n";
  }

  std::string journal_;
};

TEST_F(InterruptedUpdateTest, BeforeTheCommitMarkIsRolledBack) {
  WriteFile(app_ + "/.zav-journal", journal_);
  std::string output;
  EXPECT_EQ(testing_support::RunCommand(std::string(UPDATER_PATH) + " --recover " + app_, &output),
            0);
  EXPECT_EQ(output, "recovered an interrupted update: rolled back\n");
  // a is back to its old content, sub/new.txt and the directory sub are gone, and so are the
  // journal and a.zav-backup.
  EXPECT_EQ(Snapshot(app_),
            (Tree{{"a", "f 644 old a"}, {"b", "f 644 b"}, {"b.zav-backup", "f 644 stale"}}));
}

// Killed while new files stood under their temporary names, one of them
// just after the old "c" got its backup name as a second link: the rollback
// removes every temporary name the journal lists and leaves "c" one name.
TEST_F(InterruptedUpdateTest, BeforeTheRenamesTemporaryFilesAndSecondNamesGo) {
  WriteFile(app_ + "/c", "old c");
  // After link, c and c.zav-backup are two names of one inode, the one whose device and inode go
  // in the journal below.
  ASSERT_EQ(link((app_ + "/c").c_str(), (app_ + "/c.zav-backup").c_str()), 0);
  WriteFile(app_ + "/c.zav-new", "new c");
  WriteFile(app_ + "/sub/d.zav-new", "new d, part");
  struct stat status;
  stat((app_ + "/c").c_str(), &status);
  // substr drops the final "end\n", 4 characters, so the new entries come before a new end line.
  std::string journal = journal_.substr(0, journal_.size() - 4) + "file 1 " +
                        std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) +
                        " c\ntemp c.zav-new\nfile 0 0 0 sub/d\ntemp sub/d.zav-new\nend\n";
  WriteFile(app_ + "/.zav-journal", journal);
  std::string output;
  EXPECT_EQ(testing_support::RunCommand(std::string(UPDATER_PATH) + " --recover " + app_, &output),
            0);
  EXPECT_EQ(output, "recovered an interrupted update: rolled back\n");
  EXPECT_EQ(Snapshot(app_), (Tree{{"a", "f 644 old a"},
                                  {"b", "f 644 b"},
                                  {"b.zav-backup", "f 644 stale"},
                                  {"c", "f 644 old c"}}));
}

TEST_F(InterruptedUpdateTest, AfterTheCommitMarkIsCompleted) {
  WriteFile(app_ + "/.zav-journal", journal_ + "commit\n");
  std::string output;
  EXPECT_EQ(testing_support::RunCommand(std::string(UPDATER_PATH) + " --recover " + app_, &output),
            0);
  EXPECT_EQ(output, "recovered an interrupted update: completed\n");
  // After the commit the new files are kept and the backup of a is removed.
  EXPECT_EQ(Snapshot(app_), (Tree{{"a", "f 644 new a"},
                                  {"b", "f 644 b"},
                                  {"b.zav-backup", "f 644 stale"},
                                  {"sub", "d 755"},
                                  {"sub/new.txt", "f 644 new file"}}));
}

TEST_F(InterruptedUpdateTest, RestartRecoversFirstThenAppliesTheArchive) {
  WriteFile(app_ + "/.zav-journal", journal_);
  WriteArchive("add \"c\"\n", {{"c", "c"}});
  EXPECT_EQ(Update().status, 0);
  EXPECT_EQ(Status(), "succeeded\n");
  // Recovery runs before the archive is applied and is logged first.
  EXPECT_TRUE(
      ContainsInOrder(Log(), {"recovered an interrupted update: rolled back",
                              "SOURCE DIRECTORY " + update_, "EXECUTE ADD c", "succeeded"}));
  EXPECT_EQ(ReadFile(app_ + "/a"), "old a");
  EXPECT_EQ(ReadFile(app_ + "/c"), "c");
  // A finished update leaves neither the journal nor the backup of a behind.
  EXPECT_FALSE(Exists(app_ + "/.zav-journal"));
  EXPECT_FALSE(Exists(app_ + "/a.zav-backup"));
}

// The update that recovery completed is the one the archive holds: applying
// it again to the new files would fail on every patch.
TEST_F(InterruptedUpdateTest, RestartAfterTheCommitMarkDoesNotApplyAgain) {
  WriteFile(app_ + "/.zav-journal", journal_ + "commit\n");
  WriteArchive("add \"c\"\n", {{"c", "c"}});
  EXPECT_EQ(Update().status, 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_TRUE(ContainsInOrder(Log(), {"recovered an interrupted update: completed", "succeeded"}));
  // The archive's "add c" was not applied.
  EXPECT_FALSE(Exists(app_ + "/c"));
  EXPECT_EQ(ReadFile(app_ + "/a"), "new a");
  EXPECT_FALSE(Exists(app_ + "/.zav-journal"));
}

// The lock file of the installation at `dir` that an updater run as root
// takes.
std::string RootLockFileOf(const std::string& dir) {
  struct stat status;
  // An empty string when the directory cannot be stat'ed.
  if (stat(dir.c_str(), &status) != 0) return {};
  return "/run/zav-updater/" + std::to_string(status.st_dev) + "-" + std::to_string(status.st_ino) +
         ".lock";
}

TEST_F(UpdaterTest, SecondUpdaterWaitsThenGivesUpChangingNothing) {
  WriteFile(app_ + "/a", "old");
  WriteArchive("add \"a\"\n", {{"a", "new"}});
  // Written so the test can show that the second updater appends to the log and leaves the status
  // as the first one left it.
  WriteFile(update_ + "/update.log", "the first updater's line\n");
  WriteFile(update_ + "/update.status", "applying\n");
  // The first updater: whoever holds the installation's lock. Its first
  // run made the lock file.
  ASSERT_EQ(Update({}, UpdaterOptions()).status, 0);
  WriteFile(app_ + "/a", "old");
  WriteFile(update_ + "/update.log", "the first updater's line\n");
  WriteFile(update_ + "/update.status", "applying\n");
  const std::string lock = RootLockFileOf(app_);
  // O_NOFOLLOW: open fails if the lock path is a symbolic link.
  int held = open(lock.c_str(), O_RDONLY | O_NOFOLLOW);
  ASSERT_GE(held, 0) << lock;
  // The test holds the exclusive lock while the second updater runs, playing the first updater.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const Tree before = Snapshot(app_);
  UpdaterResult result = Update();
  // Closing the descriptor releases the lock.
  close(held);
  // Exit status 43 is reported only on standard error and in the log.
  EXPECT_EQ(result.status, 43);
  EXPECT_EQ(result.error_output, "updater: another updater is working on this installation: " +
                                     app_ + "; giving up (43)\n");
  EXPECT_EQ(Status(), "applying\n") << "the first updater's status";
  EXPECT_EQ(Log(), (std::vector<std::string>{"the first updater's line",
                                             "another updater is working on this installation: " +
                                                 app_ + "; giving up"}));
  EXPECT_EQ(Snapshot(app_), before);
}

TEST_F(UpdaterTest, LockIsNotInheritedByTheRelaunchedApplication) {
  WriteArchive("add \"a\"\n", {{"a", "new"}});
  std::string record = root_ / "record";
  Update({"0", root_.path(), "/bin/sh", "-c",
          "flock -n " + RootLockFileOf(app_) + " true && echo free > " + record});
  EXPECT_EQ(ReadFile(record), "free\n");
}

}  // namespace
