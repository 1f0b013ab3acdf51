// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/actions/actions_fixture.h"
#include "tests/support/kab_builder.h"
#include "updater/actions.h"

namespace {

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::WriteFile;
using Lines = std::vector<std::string>;

class AddActionTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    // A fixed umask makes the expected modes independent of the environment: created parent
    // directories come out as 0755.
    umask(022);
    // The item "empty" has no bytes. The item "broken" has a bzip2 stream header followed by junk.
    // Together they give the empty and corrupt cases of FailedAddTest.
    OpenArchiveWith({{"f", "new contents", 0751},
                     {"a/b/c", "deep", 0640},
                     {"empty", "", 0644, true},
                     {"broken", std::string("BZh9") + std::string(40, 'x'), 0644, true}});
  }
};

TEST_F(AddActionTest, NewFileInMissingDirectories) {
  ActionText line("\"a/b/c\"");
  AddAction add;
  add.context = &context_;
  ASSERT_EQ(add.Parse(line.get()), OK);
  EXPECT_EQ(add.Prepare(), OK);
  EXPECT_FALSE(Exists("a")) << "Prepare changes nothing";
  EXPECT_EQ(add.Execute(), OK);
  EXPECT_TRUE(add.added);
  // Missing parents are created with 0755, while the file keeps the 0640 recorded in the archive.
  EXPECT_EQ(Mode("a"), S_IFDIR | 0755);
  EXPECT_EQ(Mode("a/b"), S_IFDIR | 0755);
  EXPECT_EQ(Mode("a/b/c"), S_IFREG | 0640);
  EXPECT_EQ(ReadFile("a/b/c"), "deep");
  EXPECT_EQ(add.Finish(OK), OK);
  EXPECT_EQ(ReadFile("a/b/c"), "deep");
  EXPECT_EQ(log_.Lines(), (Lines{"PREPARE ADD a/b/c", "EXECUTE ADD a/b/c", "FINISH ADD a/b/c"}));
}

TEST_F(AddActionTest, ExistingFileIsBackedUpAndBackupDiscarded) {
  WriteFile("f", "old", 0600);
  ActionText line("\"f\"");
  AddAction add;
  add.context = &context_;
  ASSERT_EQ(add.Parse(line.get()), OK);
  ASSERT_EQ(add.Prepare(), OK);
  ASSERT_EQ(add.Execute(), OK);
  EXPECT_EQ(ReadFile("f"), "new contents");
  EXPECT_EQ(ReadFile("f.zav-backup"), "old");
  // The old file is renamed aside with its own mode, and a commit then deletes the backup.
  EXPECT_EQ(Mode("f.zav-backup"), S_IFREG | 0600);
  EXPECT_EQ(add.Finish(OK), OK);
  EXPECT_EQ(ReadFile("f"), "new contents");
  EXPECT_FALSE(Exists("f.zav-backup"));
}

TEST_F(AddActionTest, RollbackPutsOldFileBack) {
  WriteFile("f", "old", 0600);
  ActionText line("\"f\"");
  AddAction add;
  add.context = &context_;
  ASSERT_EQ(add.Parse(line.get()), OK);
  // Prepare is skipped here, so Execute alone makes the backup that the rollback restores.
  ASSERT_EQ(add.Execute(), OK);
  // A nonzero code rolls back, which puts the backup back under its name with its mode 0600.
  add.Finish(ERR_READ);
  EXPECT_EQ(ReadFile("f"), "old");
  EXPECT_EQ(Mode("f"), S_IFREG | 0600);
  EXPECT_FALSE(Exists("f.zav-backup"));
}

TEST_F(AddActionTest, RollbackOfNewFileLeavesNothing) {
  ActionText line("\"f\"");
  AddAction add;
  add.context = &context_;
  ASSERT_EQ(add.Parse(line.get()), OK);
  ASSERT_EQ(add.Execute(), OK);
  // Rollback of a file that did not exist before removes the new file. It logs the missing backup
  // but still returns OK.
  EXPECT_EQ(add.Finish(ERR_READ), OK);
  EXPECT_EQ(SnapshotTree(install_.path()), TreeState{});
  EXPECT_EQ(log_.Lines(), (Lines{"EXECUTE ADD f", "FINISH ADD f",
                                 "backup_restore: backup file doesn't exist: f.zav-backup"}));
}

// Extractions that fail: the code, and whether a new file would be left.
struct FailedExtraction {
  // The name is used as the suffix of the test name, and it is what PrintTo prints.
  const char* name;
  // The item is both the archive entry and the installation path it is added to.
  const char* item;
  // The code is the result that Execute is expected to return for this item.
  int code;
};

void PrintTo(const FailedExtraction& c, std::ostream* out) { *out << c.name; }

class FailedAddTest : public AddActionTest,
                      public ::testing::WithParamInterface<FailedExtraction> {};

TEST_P(FailedAddTest, RollbackLeavesNoNewFile) {
  std::string manifest_line = std::string("\"") + GetParam().item + "\"";
  ActionText line(manifest_line);
  AddAction add;
  add.context = &context_;
  ASSERT_EQ(add.Parse(line.get()), OK);
  EXPECT_EQ(add.Execute(), GetParam().code);
  // added stays false whenever extraction fails, so the rollback has no new file to account for.
  EXPECT_FALSE(add.added);
  add.Finish(GetParam().code);
  EXPECT_EQ(SnapshotTree(install_.path()), TreeState{});
}

TEST_P(FailedAddTest, ExistingFileStaysInPlace) {
  // The old file is read-only (0444), and it must come through both the failed Execute and the
  // rollback byte for byte.
  WriteFile(GetParam().item, "old", 0444);
  TreeState before = SnapshotTree(install_.path());
  std::string manifest_line = std::string("\"") + GetParam().item + "\"";
  ActionText line(manifest_line);
  AddAction add;
  add.context = &context_;
  ASSERT_EQ(add.Parse(line.get()), OK);
  EXPECT_EQ(add.Execute(), GetParam().code);
  // The new file fails before it is renamed: the old one never moved.
  EXPECT_EQ(ReadFile(GetParam().item), "old");
  EXPECT_FALSE(Exists(std::string(GetParam().item) + ".zav-backup"));
  add.Finish(GetParam().code);
  EXPECT_EQ(SnapshotTree(install_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Items, FailedAddTest,
                         ::testing::Values(FailedExtraction{"Missing", "absent", ERR_READ},
                                           FailedExtraction{"Empty", "empty", ERR_EMPTY_CONTENT},
                                           FailedExtraction{"Corrupt", "broken", ERR_DECOMPRESS}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes that bzip2 cannot shrink much, so that they span several blocks.
std::string NoisyBytes(size_t size) {
  std::string bytes(size, '\0');
  // A fixed seed and a linear congruential step make the bytes the same on every run. Each byte
  // takes bits 16 to 23 of the state.
  uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

class PartlyWrittenAddTest : public ActionsTest {};

TEST_F(PartlyWrittenAddTest, RollbackRemovesHalfWrittenNewFile) {
  // Small bzip2 blocks, the last one damaged: the first blocks reach the
  // file before the extraction fails.
  std::string damaged = test_formats::Bzip2(NoisyBytes(400 * 1024), 1);
  // The bytes between 2000 and 1000 from the end are flipped. This leaves the stream header and
  // the early blocks intact, so some output is written before decompression fails. The stream must
  // be longer than 2000 bytes.
  for (size_t i = damaged.size() - 2000; i < damaged.size() - 1000; i++) damaged[i] ^= 0x5a;
  OpenArchiveWith({{"lib/plugin.so", damaged, 0755, true}});
  // lib exists before the snapshot, so the rollback must remove only the partial file and leave
  // the directory in place.
  MakeDirs("lib");
  TreeState before = SnapshotTree(install_.path());

  ActionText line("\"lib/plugin.so\"");
  AddAction add;
  add.context = &context_;
  ASSERT_EQ(add.Parse(line.get()), OK);
  int rv = add.Execute();
  EXPECT_NE(rv, OK);
  EXPECT_FALSE(Exists("lib/plugin.so")) << "the path never holds a part of the file";
  EXPECT_GT(ReadFile("lib/plugin.so.zav-new").size(), 0u)
      << "the extraction wrote part of the file under its temporary name";
  add.Finish(rv);
  // The rollback removes the half-written lib/plugin.so.zav-new, which brings the tree back to its
  // snapshot.
  EXPECT_EQ(SnapshotTree(install_.path()), before);
}

TEST_F(AddActionTest, OverLinkToFileReplacesTheLinkNotItsTarget) {
  WriteFile("target", "target contents");
  ASSERT_EQ(symlink("target", "f"), 0);
  ActionText line("\"f\"");
  AddAction add;
  add.context = &context_;
  ASSERT_EQ(add.Parse(line.get()), OK);
  ASSERT_EQ(add.Execute(), OK);
  // After Execute, f is a regular file while the link's target is unchanged, so the rename
  // replaced the link itself.
  EXPECT_EQ(Mode("f") & S_IFMT, static_cast<mode_t>(S_IFREG));
  EXPECT_EQ(ReadFile("target"), "target contents");
  add.Finish(ERR_READ);
  char link_target[64] = {};
  // The rollback restores f as the link itself, still pointing to "target".
  ASSERT_GT(readlink("f", link_target, sizeof(link_target) - 1), 0);
  EXPECT_STREQ(link_target, "target");
  EXPECT_FALSE(Exists("f.zav-backup"));
}

TEST_F(AddActionTest, WriteFailureAsUserStopsBeforeTheFile) {
  OpenArchiveWith({{"ro/f", "new contents", 0644}});
  WriteFile("ro/f", "old", 0644);
  // A read-only parent stops an unprivileged user from creating ro/f.zav-new. Root would bypass
  // the mode bits, so Execute runs as nobody.
  chmod("ro", 0555);
  ActionText line("\"ro/f\"");
  AddAction add;
  add.context = &context_;
  ASSERT_EQ(add.Parse(line.get()), OK);
  int rv = testing_support::RunAsNobody([&] { return add.Execute(); });
  // Write access is restored before the assertions, so that a failed expectation cannot leave a
  // directory the fixture cannot clean.
  chmod("ro", 0755);
  EXPECT_EQ(rv, ERR_WRITE);
  EXPECT_EQ(ReadFile("ro/f"), "old");
  EXPECT_FALSE(Exists("ro/f.zav-backup"));
  EXPECT_FALSE(Exists("ro/f.zav-new"));
  EXPECT_EQ(log_.Lines(), (Lines{"EXECUTE ADD ro/f",
                                 "add: failed to create the new file: ro/f.zav-new, err: 13"}));
}

TEST_F(AddActionTest, AddIfWithMissingTestPathDoesNothing) {
  ActionText line("\"absent\" \"f\"");
  AddIfAction add_if;
  add_if.context = &context_;
  ASSERT_EQ(add_if.Parse(line.get()), OK);
  EXPECT_EQ(add_if.Prepare(), OK);
  // A missing test path clears test_path at Prepare. After that, each phase succeeds without
  // touching anything or logging, and progress_cost is 1.
  EXPECT_EQ(add_if.test_path, nullptr);
  EXPECT_EQ(add_if.Execute(), OK);
  EXPECT_EQ(add_if.Finish(OK), OK);
  EXPECT_EQ(add_if.Finish(ERR_READ), OK);
  EXPECT_EQ(add_if.progress_cost, 1);
  EXPECT_FALSE(Exists("f"));
  EXPECT_EQ(log_.Lines(), Lines{});
}

TEST_F(AddActionTest, AddIfWithTestPathActsAsAdd) {
  WriteFile("present", "");
  WriteFile("f", "old");
  ActionText line("\"present\" \"f\"");
  AddIfAction add_if;
  add_if.context = &context_;
  ASSERT_EQ(add_if.Parse(line.get()), OK);
  ASSERT_EQ(add_if.Prepare(), OK);
  // Decided at Prepare: losing the test path later changes nothing.
  ASSERT_EQ(unlink("present"), 0);
  ASSERT_EQ(add_if.Execute(), OK);
  EXPECT_EQ(ReadFile("f.zav-backup"), "old");
  add_if.Finish(OK);
  EXPECT_EQ(ReadFile("f"), "new contents");
  EXPECT_FALSE(Exists("f.zav-backup"));
  EXPECT_EQ(log_.Lines(), (Lines{"PREPARE ADD f", "EXECUTE ADD f", "FINISH ADD f"}));
}

}  // namespace
