// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/actions/actions_fixture.h"
#include "updater/actions.h"
#include "updater/actions/manifest.h"

namespace {

using testing_support::Exists;
using testing_support::ListTree;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::WriteFile;
using Lines = std::vector<std::string>;

const std::string kOld = "hello, old world";
const std::string kNew = "HELLO, new world, and more";

class PatchActionTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    // Overwriting the header byte at offset 7 gives a patch that Execute rejects with
    // ERR_PATCH_FORMAT and no extra log lines, as the BadTag case expects.
    std::string bad_tag = MakePatch(kOld, kNew);
    bad_tag[7] = '1';
    // A triple whose extra part runs past the extra block: the diff part is
    // written first.
    std::string overrun = MakePatch(kOld, kNew);
    // The CorruptBodyNeverReachesThePath test uses this patch: Execute writes the diff part to
    // f.zav-new and then fails with ERR_PATCH_FORMAT.
    overrun[32 + 7] += 1;
    // Each action names its patch by item name in this archive, and Prepare extracts the item into
    // the updates directory. kOld is 16 bytes, the size the patch records, which is why the
    // refused cases log "expected size 16".
    OpenArchiveWith({{"p.patch", MakePatch(kOld, kNew)},
                     {"q.patch", MakePatch("second", "SECOND!")},
                     {"bad-tag.patch", bad_tag},
                     {"overrun.patch", overrun}});
  }

  // A parsed action whose text lives as long as the fixture.
  template <typename T>
  std::unique_ptr<T> Make(const std::string& quoted_tokens) {
    // Parse gets the buffer of the ActionText in place, so the text must stay at one address for
    // as long as the action exists. A deque keeps earlier elements where they are when it grows,
    // and a vector would not.
    texts_.emplace_back(quoted_tokens);
    auto action = std::make_unique<T>();
    // The context is set before Parse. Prepare takes each patch's number from the context's
    // patch_counter, and the log lines also go through it.
    action->context = &context_;
    EXPECT_EQ(action->Parse(texts_.back().get()), OK);
    return action;
  }

  // Prepare extracts each patch here as "<patch_index>.patch" beside the archive "update.kab". A
  // listing of only "update.kab" means no extracted patch is left.
  std::vector<std::string> PatchFiles() { return ListTree(updates_.path()); }

  std::deque<ActionText> texts_;  // grows without moving the texts
};

TEST_F(PatchActionTest, PatchesAndKeepsTheOldMode) {
  WriteFile("f", kOld, 0750);
  auto patch = Make<PatchAction>("\"p.patch\" \"f\"");
  // Prepare extracts the item and gives it the next number, but leaves the target file as it was.
  ASSERT_EQ(patch->Prepare(), OK);
  EXPECT_EQ(patch->patch_index, 0);
  EXPECT_EQ(ReadFile(updates_ / "0.patch"), MakePatch(kOld, kNew));
  EXPECT_EQ(ReadFile("f"), kOld);

  // Execute writes the new content with the old permission bits, keeps the old file as
  // f.zav-backup, and deletes the extracted patch and its path and source buffer.
  ASSERT_EQ(patch->Execute(), OK);
  EXPECT_EQ(ReadFile("f"), kNew);
  EXPECT_EQ(Mode("f"), S_IFREG | 0750);
  EXPECT_EQ(ReadFile("f.zav-backup"), kOld);
  EXPECT_EQ(patch->temp_patch_path, "");
  EXPECT_FALSE(patch->source_file);
  EXPECT_EQ(PatchFiles(), Lines{"update.kab"});

  // Finish(OK) deletes the backup, so only f is left in the installation.
  ASSERT_EQ(patch->Finish(OK), OK);
  EXPECT_EQ(ListTree(install_.path()), Lines{"f"});
  EXPECT_EQ(log_.Lines(), (Lines{"PREPARE PATCH f", "EXECUTE PATCH f", "FINISH PATCH f"}));
}

TEST_F(PatchActionTest, RollbackPutsOldFileBack) {
  WriteFile("f", kOld, 0640);
  TreeState before = SnapshotTree(install_.path());
  auto patch = Make<PatchAction>("\"p.patch\" \"f\"");
  ASSERT_EQ(patch->Prepare(), OK);
  ASSERT_EQ(patch->Execute(), OK);
  // A failing code makes Finish put f.zav-backup back over f. The snapshot checks both the content
  // and the 0640 mode.
  patch->Finish(ERR_WRITE);
  EXPECT_EQ(SnapshotTree(install_.path()), before);
}

// Patch numbers come from one shared counter and are given only to actions that really extract a
// patch. The PatchIf whose test path is absent gets -1 and does not use up a number, so the third
// action gets 1 and the counter ends at 2.
TEST_F(PatchActionTest, NumberedInListOrderAndNoneLeftAfterwards) {
  WriteFile("f", kOld);
  WriteFile("g", "second");
  ActionList list;
  list.Append(Make<PatchAction>("\"p.patch\" \"f\""));
  auto skipped_action = Make<PatchIfAction>("\"absent\" \"q.patch\" \"g\"");
  PatchIfAction* skipped = skipped_action.get();
  list.Append(std::move(skipped_action));
  list.Append(Make<PatchIfAction>("\"f\" \"q.patch\" \"g\""));
  ASSERT_EQ(list.Prepare(), OK);
  EXPECT_EQ(skipped->patch_index, -1);
  EXPECT_EQ(PatchFiles(), (Lines{"0.patch", "1.patch", "update.kab"}));
  EXPECT_EQ(ReadFile(updates_ / "1.patch"), MakePatch("second", "SECOND!"));
  EXPECT_EQ(context_.patch_counter, 2);

  ASSERT_EQ(list.Execute(), OK);
  list.Finish(OK);
  // Once each action has been applied and finished, no numbered patch file remains.
  EXPECT_EQ(PatchFiles(), Lines{"update.kab"});
  EXPECT_EQ(ReadFile("f"), kNew);
  EXPECT_EQ(ReadFile("g"), "SECOND!");
  EXPECT_EQ(ListTree(install_.path()), (Lines{"f", "g"}));
}

TEST_F(PatchActionTest, DestroyedListLeavesNoPatchFileAfterFailure) {
  // The extra byte makes f 17 bytes long. The second action's size check fails at Execute, after
  // the first action has already patched g.
  WriteFile("f", kOld + "!");
  WriteFile("g", "second");
  {
    ActionList list;
    list.Append(Make<PatchAction>("\"q.patch\" \"g\""));
    list.Append(Make<PatchAction>("\"p.patch\" \"f\""));
    list.Append(Make<PatchAction>("\"q.patch\" \"g\""));
    ASSERT_EQ(list.Prepare(), OK);
    int rv = list.Execute();
    EXPECT_EQ(rv, ERR_FILE_OPERATION);
    list.Finish(rv);
    // The failed patch is spent; the one never applied goes with the list.
    EXPECT_EQ(PatchFiles(), (Lines{"2.patch", "update.kab"}));
  }
  EXPECT_EQ(PatchFiles(), Lines{"update.kab"});
  // Finish(rv) rolled g back from its backup, and f was never moved, so both keep their old
  // content.
  EXPECT_EQ(ReadFile("g"), "second");
  EXPECT_EQ(ListTree(install_.path()), (Lines{"f", "g"}));
}

// Executions that fail before the file is moved: it stays untouched.
struct UntouchedCase {
  // The test name shown by gtest, also used to name the instantiated case.
  const char* name;
  // The archive item to apply to f.
  const char* item;
  std::string content;  // of the file to patch
  // The code Execute is expected to return, which is also passed to Finish.
  int code;
  // The log lines expected between "EXECUTE PATCH f" and "FINISH PATCH f".
  std::vector<std::string> log_after_execute_line;
};

// Without this, gtest prints a failing parameter as raw bytes of the struct. This prints the case
// name instead.
void PrintTo(const UntouchedCase& c, std::ostream* out) { *out << c.name; }

class PatchRefusedTest : public PatchActionTest,
                         public ::testing::WithParamInterface<UntouchedCase> {};

TEST_P(PatchRefusedTest, FileStaysUntouched) {
  const UntouchedCase& c = GetParam();
  WriteFile("f", c.content, 0604);
  TreeState before = SnapshotTree(install_.path());
  auto patch = Make<PatchAction>(std::string("\"") + c.item + "\" \"f\"");
  ASSERT_EQ(patch->Prepare(), OK);
  EXPECT_EQ(patch->Execute(), c.code);
  EXPECT_EQ(SnapshotTree(install_.path()), before);
  patch->Finish(c.code);
  EXPECT_EQ(SnapshotTree(install_.path()), before);

  Lines expected{"PREPARE PATCH f", "EXECUTE PATCH f"};
  expected.insert(expected.end(), c.log_after_execute_line.begin(), c.log_after_execute_line.end());
  expected.push_back("FINISH PATCH f");
  // Finish with a failure still tries to restore a backup that Execute never made. It logs the
  // attempt and changes nothing.
  expected.push_back("backup_restore: backup file doesn't exist: f.zav-backup");
  EXPECT_EQ(log_.Lines(), expected);
  patch.reset();
  // The extracted patch is certain to be gone only once the action has been destroyed.
  EXPECT_EQ(PatchFiles(), Lines{"update.kab"});
}

// ReferenceCrc's value is reinterpreted as a signed 32-bit number, the form the log prints.
int32_t CrcOf(const std::string& bytes) { return static_cast<int32_t>(ReferenceCrc(bytes)); }

// kOld with one bit flipped, chosen so that its CRC prints negative: the
// log shows both values as signed numbers.
std::string OneByteChanged() {
  // The loop tries the 16 × 8 = 128 single-bit flips in order. A flip keeps the size at 16, so
  // Execute gets past the size check and reaches the CRC check.
  for (size_t i = 0; i < kOld.size() * 8; i++) {
    std::string changed = kOld;
    changed[i / 8] ^= static_cast<char>(1 << (i % 8));
    if (CrcOf(changed) < 0) return changed;
  }
  // If no flip yields a negative CRC, the loop returns kOld unchanged.
  return kOld;
}

// There are two size mismatches (17 and 0 bytes against 16), one CRC mismatch at the right size,
// and one malformed header. In each, Execute fails before it moves f.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchRefusedTest,
    ::testing::Values(
        UntouchedCase{"OneByteLonger",
                      "p.patch",
                      kOld + "x",
                      ERR_FILE_OPERATION,
                      {"LoadSourceFile: destination file size 17 does not match expected size 16",
                       "LoadSourceFile failed"}},
        UntouchedCase{"Empty",
                      "p.patch",
                      "",
                      ERR_FILE_OPERATION,
                      {"LoadSourceFile: destination file size 0 does not match expected size 16",
                       "LoadSourceFile failed"}},
        UntouchedCase{
            "OneByteChanged",
            "p.patch",
            OneByteChanged(),
            ERR_CRC_MISMATCH,
            {"LoadSourceFile: destination file crc " + std::to_string(CrcOf(OneByteChanged())) +
                 " does not match expected crc " + std::to_string(CrcOf(kOld)),
             "LoadSourceFile failed"}},
        UntouchedCase{"BadTag", "bad-tag.patch", kOld, ERR_PATCH_FORMAT, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the low 32 bits of this file's size equal the header's length: it
// is still not the file the patch was made for. Sparse, and never read
// whole here.
TEST_F(PatchActionTest, FileLargerByFourGiBIsRefused) {
  WriteFile("f", kOld);
  // The size is 2^32 + 16 = 4294967312. Its low 32 bits are 16, so only a comparison of the full
  // size can tell it from the expected 16.
  const off_t size = (off_t{1} << 32) + static_cast<off_t>(kOld.size());
  // truncate extends the file without writing data, so the 4 GiB file takes almost no disk space.
  ASSERT_EQ(truncate("f", size), 0);
  auto patch = Make<PatchAction>("\"p.patch\" \"f\"");
  ASSERT_EQ(patch->Prepare(), OK);
  EXPECT_EQ(patch->Execute(), ERR_FILE_OPERATION);
  EXPECT_EQ(log_.Lines(), (Lines{"PREPARE PATCH f", "EXECUTE PATCH f",
                                 "LoadSourceFile: destination file size " + std::to_string(size) +
                                     " does not match expected size 16",
                                 "LoadSourceFile failed"}));
  struct stat status;
  ASSERT_EQ(stat("f", &status), 0);
  EXPECT_EQ(status.st_size, size);
  // The refusal comes before any backup is made, and the oversized file keeps its length.
  EXPECT_FALSE(Exists("f.zav-backup"));
}

TEST_F(PatchActionTest, MissingFileFailsAtExecute) {
  auto patch = Make<PatchAction>("\"p.patch\" \"f\"");
  ASSERT_EQ(patch->Prepare(), OK);
  // Prepare does not open the destination, so a missing file is found only at Execute. It is
  // reported as ERR_READ with errno 2 (ENOENT).
  EXPECT_EQ(patch->Execute(), ERR_READ);
  EXPECT_EQ(log_.Lines(), (Lines{"PREPARE PATCH f", "EXECUTE PATCH f",
                                 "unable to open destination file: f, err: 2"}));
}

TEST_F(PatchActionTest, MissingItemFailsAtPrepare) {
  WriteFile("f", kOld);
  TreeState before = SnapshotTree(install_.path());
  auto patch = Make<PatchAction>("\"absent.patch\" \"f\"");
  // An item that is not in the archive fails at Prepare with ERR_READ, before anything in the
  // installation is touched.
  EXPECT_EQ(patch->Prepare(), ERR_READ);
  EXPECT_EQ(SnapshotTree(install_.path()), before);
  patch.reset();
  // Nothing was extracted for the missing item, so destroying the action leaves only the archive.
  EXPECT_EQ(PatchFiles(), Lines{"update.kab"});
}

TEST_F(PatchActionTest, CorruptBodyNeverReachesThePath) {
  WriteFile("f", kOld, 0700);
  TreeState before = SnapshotTree(install_.path());
  auto patch = Make<PatchAction>("\"overrun.patch\" \"f\"");
  ASSERT_EQ(patch->Prepare(), OK);
  EXPECT_EQ(patch->Execute(), ERR_PATCH_FORMAT);
  EXPECT_EQ(ReadFile("f"), kOld) << "the file stays whole";
  // Only the first 16 bytes are compared, because the write stops where the extra part runs past
  // its block.
  EXPECT_EQ(ReadFile("f.zav-new").substr(0, kOld.size()), kNew.substr(0, kOld.size()))
      << "the diff part was written beside it";
  EXPECT_FALSE(Exists("f.zav-backup"));
  // Execute has already deleted the extracted patch even though it failed.
  EXPECT_EQ(PatchFiles(), Lines{"update.kab"});
  // Finish with the failure removes f.zav-new, so the tree matches the snapshot again, mode
  // included.
  patch->Finish(ERR_PATCH_FORMAT);
  EXPECT_EQ(SnapshotTree(install_.path()), before);
}

TEST_F(PatchActionTest, PatchIfWithMissingTestPathDoesNothing) {
  WriteFile("f", kOld);
  auto patch_if = Make<PatchIfAction>("\"absent\" \"p.patch\" \"f\"");
  EXPECT_EQ(patch_if->Prepare(), OK);
  // When the test path is missing, Prepare clears test_path, and each later step then does
  // nothing.
  EXPECT_EQ(patch_if->test_path, nullptr);
  EXPECT_EQ(patch_if->Execute(), OK);
  EXPECT_EQ(patch_if->Finish(OK), OK);
  // The skipped action still keeps a progress cost of 1, takes no patch number and writes no log
  // line.
  EXPECT_EQ(patch_if->progress_cost, 1);
  EXPECT_EQ(context_.patch_counter, 0);
  EXPECT_EQ(ReadFile("f"), kOld);
  EXPECT_EQ(PatchFiles(), Lines{"update.kab"});
  EXPECT_EQ(log_.Lines(), Lines{});
}

TEST_F(PatchActionTest, UnwritableDirectoryAsUserLeavesFileUntouched) {
  WriteFile("ro/f", kOld, 0644);
  // With "ro" read-only, the user cannot create the backup or the new file beside ro/f.
  chmod("ro", 0555);
  auto patch = Make<PatchAction>("\"p.patch\" \"ro/f\"");
  ASSERT_EQ(patch->Prepare(), OK);
  // The extracted patch must be readable by the unprivileged user, so that Execute gets past
  // reading it and fails on the directory instead.
  chmod((updates_ / "0.patch").c_str(), 0644);
  int rv = testing_support::RunAsNobody([&] { return patch->Execute(); });
  // Write access is restored so that the fixture can delete the tree. The result is checked only
  // after that.
  chmod("ro", 0755);
  EXPECT_EQ(rv, ERR_WRITE);
  EXPECT_EQ(ReadFile("ro/f"), kOld);
  EXPECT_FALSE(Exists("ro/f.zav-backup"));
}

}  // namespace
