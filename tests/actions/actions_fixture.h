// SPDX-License-Identifier: MIT
// Shared fixture of the action tests: a scratch installation that is the
// working directory for the test, a scratch update directory, a real
// archive built from in-memory items, and the progress values the list
// reported (the test binary records them instead of showing a window).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/kab_builder.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/test_support.h"
#include "tests/support/zdelta_builder.h"

class ActionList;

using test_formats::ArchiveItem;

// A writable, NUL-terminated copy of the text an action is parsed from (the
// action points into it, so it must outlive the action).
class ActionText {
 public:
  explicit ActionText(const std::string& line) : text_(line.begin(), line.end()) {
    text_.push_back('\0');
  }
  char* get() { return text_.data(); }

 private:
  std::vector<char> text_;
};

// Sets the global update state to that of a fresh normal update in
// `update_dir`, and puts back what was there before when it goes.
class ScopedUpdateState {
 public:
  explicit ScopedUpdateState(const char* update_dir);
  ~ScopedUpdateState();
  ScopedUpdateState(const ScopedUpdateState&) = delete;
  ScopedUpdateState& operator=(const ScopedUpdateState&) = delete;

 private:
  const char* update_dir_;
  bool background_update_;
  bool replace_request_;
  bool os_update_;
  bool update_succeeded_;
  int patch_counter_;
};

// A tree snapshot: what a rollback must bring back exactly.
using TreeState = testing_support::TreeSnapshot;
using testing_support::SnapshotTree;

// Patches for the patch actions: one triple over the common length, the
// rest of the target as extra bytes, and the source's reference CRC.
using test_formats::MakePatch;
using test_formats::ReferenceCrc;

class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds "<update dir>/update.kab" from `items` and opens it as the
  // process's archive.
  void OpenArchiveWith(const std::vector<ArchiveItem>& items);

  // Runs a manifest the way the worker does: parse, Prepare, Execute,
  // Finish with the Execute result, destroy. Returns the update's result.
  int RunManifest(const std::string& manifest);

  // Relative path inside the installation -> absolute path.
  std::string InInstall(const std::string& relative) const { return install_ / relative; }

  testing_support::LogCapture log_;
  testing_support::TempDir updates_;
  testing_support::TempDir install_;
  testing_support::TempDir scratch_;

 private:
  std::string saved_cwd_;
  std::string update_dir_text_;
  std::unique_ptr<ScopedUpdateState> state_;
};
