// SPDX-License-Identifier: MIT
#include "tests/actions/actions_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "common/errors.h"
#include "tests/support/kab_builder.h"
#include "updater/actions.h"
#include "updater/actions/manifest.h"

using testing_support::WriteFile;

void ActionsTest::SetUp() {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // It is saved so that TearDown can leave the installation, which is the working directory for
  // the whole test.
  saved_cwd_ = cwd;
  // Tests that drop to uid 65534 must reach both directories.
  chmod(install_.path().c_str(), 0777);
  chmod(updates_.path().c_str(), 0777);
  // From here on, relative manifest paths resolve inside the scratch installation.
  ASSERT_EQ(chdir(install_.path().c_str()), 0);
  context_.archive = &archive_;
  context_.update_dir = updates_.path();
  ClearProgress();
}

void ActionsTest::TearDown() {
  archive_.CloseArchive();
  ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
}

void ActionsTest::OpenArchiveWith(const std::vector<ArchiveItem>& items) {
  std::string archive = updates_ / "update.kab";
  WriteFile(archive, test_formats::UpdateArchive(items, "test", "1.0"));
  ASSERT_EQ(archive_.OpenArchive(archive.c_str()), OK);
}

int ActionsTest::RunManifest(const std::string& manifest) {
  std::vector<char> text(manifest.begin(), manifest.end());
  text.push_back('\0');
  ActionList list;
  int rv = ParseManifest(text.data(), &context_, &list);
  // A parse failure skips Prepare, and a Prepare failure skips both Execute and Finish, so
  // committed_ keeps its earlier value. Finish receives the Execute result, so a failed Execute
  // rolls back.
  if (rv == OK) rv = list.Prepare();
  if (rv == OK) {
    rv = list.Execute();
    committed_ = list.Finish(rv);
  }
  return rv;
}
