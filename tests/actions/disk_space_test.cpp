// SPDX-License-Identifier: MIT
// The disk-space guard of the actions, against a staged file system: the
// figures come from a test source in place of fstatvfs, so that "nearly
// full" needs no real disk. (The end-to-end suite fills a real tmpfs.)
#include "common/disk_space.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/actions/actions_fixture.h"
#include "tests/support/zdelta_builder.h"
#include "updater/actions.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunInChild;
using testing_support::WriteFile;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The staged figures hold for the installation's file system only: the
// patch items extracted into the update directory see the real disk.
DiskSpace g_staged;
std::string g_installation;
int StagedSpace(int fd, DiskSpace* space) {
  char path[4096] = {};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (readlink(link.c_str(), path, sizeof(path) - 1) < 0) return -1;
  if (std::string(path).rfind(g_installation + "/", 0) != 0) return -1;
  *space = g_staged;
  return 0;
}

class DiskSpaceTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    char real[4096];
    ASSERT_NE(realpath(install_.path().c_str(), real), nullptr);
    g_installation = real;
    previous_ = set_disk_space_source(StagedSpace);
  }
  void TearDown() override {
    set_disk_space_source(previous_);
    ActionsTest::TearDown();
  }

 private:
  DiskSpaceSource previous_ = nullptr;
};

// A patch's declared output is compared with the room above the reserve
// before the file is written: exactly enough passes, one byte less fails
// and the update rolls back.
TEST_F(DiskSpaceTest, PatchOutputMustFitAboveTheReserve) {
  const std::string old_text(100, 'o');
  const std::string new_text(1000, 'n');
  struct Case {
    uint64_t free, total;
    int result;
    std::string log;  // the disk-space line, or empty when there is none
  };
  const std::vector<Case> cases = {
      {64 * kMiB + 1000, 1024 * kMiB, OK, ""},
      {64 * kMiB + 999, 1024 * kMiB, ERR_WRITE,
       "not enough disk space: f, needed: 1000, free: 67109863, reserve: 67108864"},
      {1024 * kMiB + 999, 100 * 1024 * kMiB, ERR_WRITE,
       "not enough disk space: f, needed: 1000, free: 1073742823, reserve: 1073741824"},
      {10 * kMiB, 1024 * kMiB, ERR_WRITE,
       "not enough disk space: f, needed: 1000, free: 10485760, reserve: 67108864"},
  };
  OpenArchiveWith({{"p.patch", MakePatch(old_text, new_text)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    testing_support::LogCapture case_log;
    WriteFile("f", old_text);
    TreeState before = SnapshotTree(install_.path());
    g_staged = {c.free, c.total};

    EXPECT_EQ(RunManifest("patch \"p.patch\" \"f\"\n"), c.result);
    if (c.result == OK) {
      EXPECT_EQ(ReadFile("f"), new_text);
      continue;
    }
    EXPECT_EQ(SnapshotTree(install_.path()), before);
    std::vector<std::string> lines = case_log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.log), 1) << c.log;
  }
}

// An added file is written chunk by chunk, each asked for first: the
// extraction stops at the first chunk that would eat into the reserve, and
// the rollback removes what was written.
TEST_F(DiskSpaceTest, ExtractionStopsAtTheReserve) {
  OpenArchiveWith({{"big.bin", std::string(kMiB, 'z')}, {"small.txt", "small"}});
  WriteFile("keep.txt", "keep");
  TreeState before = SnapshotTree(install_.path());
  g_staged = {64 * kMiB + 100, 1024 * kMiB};

  EXPECT_EQ(RunManifest("add \"small.txt\"\nadd \"big.bin\"\n"), ERR_WRITE);
  EXPECT_EQ(SnapshotTree(install_.path()), before);
  const std::regex line(
      R"(not enough disk space: big\.bin, needed: \d+, free: 67108964, reserve: 67108864)");
  int matches = 0;
  for (const std::string& text : log_.Lines()) matches += std::regex_match(text, line);
  EXPECT_EQ(matches, 1);
}

// A patch item that decompresses to more than its header declares is
// refused while it is extracted: with a file-size limit of 1 MiB, an item
// of 8 MiB fails as a malformed patch, not on the limit.
TEST_F(DiskSpaceTest, OversizedPatchItemIsRefusedBeforeItIsExtractedInFull) {
  set_disk_space_source(nullptr);
  const std::string item = test_formats::MakeHeader(4, 0, 4, 12, 0, 4) +
                           test_formats::ControlBytes({{0, 4, 0}}) + "XXXX" +
                           std::string(8 * kMiB, '\0');
  OpenArchiveWith({{"bomb.patch", item}});
  WriteFile("f", "abcd");
  int result = RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{kMiB, kMiB};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 254;
    auto patch = std::make_unique<PatchAction>();
    patch->context = &context_;
    ActionText text("\"bomb.patch\" \"f\"");
    if (patch->Parse(text.get()) != OK) return 253;
    return patch->Prepare();
  });
  EXPECT_EQ(result, ERR_PATCH_FORMAT);
  std::vector<std::string> lines = log_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "patch item larger than its header allows: bomb.patch, allowed: 48"),
            lines.end());
  EXPECT_EQ(ReadFile("f"), "abcd");
}

}  // namespace
