// Shared fixture of the action tests: a scratch installation that is the
// working directory for the test, a scratch update directory, a real
// archive built from in-memory items, and the progress values the list
// reported (the test binary records them instead of showing a window).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/test_support.h"

class ActionList;

struct ArchiveItem {
  std::string name;
  std::string content;
  uint32_t mode = 0644;
  // Store the bytes as they are instead of as one bzip2 stream.
  bool stored_raw = false;
};

// A tree snapshot: what a rollback must bring back exactly.
using TreeState = testing_support::TreeSnapshot;
using testing_support::SnapshotTree;

// CRC-32/BZIP2 of `bytes`.
uint32_t ReferenceCrc(const std::string& bytes);

// A ZDELTA10 patch from `source` to `target`: one triple whose diff part
// covers the common length and whose extra part holds the rest.
std::string MakePatch(const std::string& source, const std::string& target);

// Big-endian 32-bit number as four bytes.
std::string BigEndian32(uint32_t value);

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
};
