// SPDX-License-Identifier: MIT
#include "tests/actions/actions_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "common/errors.h"
#include "tests/support/kab_builder.h"
#include "updater/actions.h"
#include "updater/actions/manifest.h"
#include "updater/actions/update_archive.h"
#include "updater/state/update_state.h"

using testing_support::WriteFile;

ScopedUpdateState::ScopedUpdateState(const char* dir)
    : update_dir_(update_dir),
      background_update_(background_update),
      replace_request_(replace_request),
      os_update_(os_update),
      update_succeeded_(update_succeeded),
      patch_counter_(patch_counter) {
  update_dir = dir;
  background_update = false;
  replace_request = false;
  os_update = false;
  update_succeeded = false;
  patch_counter = 0;
}

ScopedUpdateState::~ScopedUpdateState() {
  update_dir = update_dir_;
  background_update = background_update_;
  replace_request = replace_request_;
  os_update = os_update_;
  update_succeeded = update_succeeded_;
  patch_counter = patch_counter_;
}

void ActionsTest::SetUp() {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  saved_cwd_ = cwd;
  // Tests that drop to uid 65534 must reach both directories.
  chmod(install_.path().c_str(), 0777);
  chmod(updates_.path().c_str(), 0777);
  ASSERT_EQ(chdir(install_.path().c_str()), 0);
  update_dir_text_ = updates_.path();
  state_ = std::make_unique<ScopedUpdateState>(update_dir_text_.c_str());
  ClearProgress();
}

void ActionsTest::TearDown() {
  update_archive.CloseArchive();
  state_.reset();
  ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
}

void ActionsTest::OpenArchiveWith(const std::vector<ArchiveItem>& items) {
  std::string archive = updates_ / "update.kab";
  WriteFile(archive, test_formats::UpdateArchive(items, "test", "1.0"));
  ASSERT_EQ(update_archive.OpenArchive(archive.c_str()), OK);
}

int ActionsTest::RunManifest(const std::string& manifest) {
  std::vector<char> text(manifest.begin(), manifest.end());
  text.push_back('\0');
  ActionList list;
  int rv = ParseManifest(text.data(), &list);
  if (rv == OK) rv = list.Prepare();
  if (rv == OK) {
    rv = list.Execute();
    list.Finish(rv);
  }
  return rv;
}
