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

#include "archive/archive_extractor.h"
#include "gtest/gtest.h"
#include "tests/support/kab_builder.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/test_support.h"
#include "tests/support/zdelta_builder.h"
#include "updater/actions.h"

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
  // update's archive (context_.archive).
  void OpenArchiveWith(const std::vector<ArchiveItem>& items);

  // Runs a manifest the way the worker does: parse, Prepare, Execute,
  // Finish with the Execute result, destroy. Returns the update's result;
  // committed_ tells whether Finish committed it.
  int RunManifest(const std::string& manifest);

  // Relative path inside the installation -> absolute path.
  std::string InInstall(const std::string& relative) const { return install_ / relative; }

  testing_support::LogCapture log_;
  testing_support::TempDir updates_;
  testing_support::TempDir install_;
  testing_support::TempDir scratch_;
  // A fresh normal update in updates_, reading the archive archive_.
  ArchiveExtractor archive_;
  UpdateContext context_;
  bool committed_ = false;

 private:
  std::string saved_cwd_;
};
