// SPDX-License-Identifier: MIT
// Making update archives from installation trees: the precomplete list,
// complete updates (everything added) and partial updates (removals,
// patches and additions that turn one tree into another), each checked by
// applying it with the real updater unless told otherwise. A run scans the
// trees, plans (plan.h), does the jobs (jobs.h), assembles the archive
// (assemble.h) and verifies it (verify.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/item_encoder.h"

namespace mkupdate {

struct BuildOptions {
  std::string channel = "release";
  std::string version = "0";
  // Leave out what a manifest cannot express, with a warning, instead of
  // refusing the whole update.
  bool skip_unsupported = false;
  // Apply the archive with the updater and compare the result.
  bool verify = true;
  // How items (new files and patches) are compressed.
  ItemCodec codec = ItemCodec::kBzip2;
  // Worker threads for patches and compression; 0 means one per core.
  unsigned threads = 0;
  // Draw a progress bar on standard error.
  bool progress = false;
  // The updater used for verification; empty means "updater" in the
  // directory of the running program.
  std::string updater_path;
  // Seeds of the keys that sign the archive, at most 8.
  std::vector<std::array<unsigned char, 32>> signing_seeds;
  // The settings file inside the trees, relative to their top; empty means
  // updater.ini. Verification runs the updater with the new tree's file.
  std::string settings_path;
};

struct BuildSummary {
  size_t added = 0;
  size_t patched = 0;
  size_t links = 0;           // links made or given a new target
  size_t added_dirs = 0;      // empty directories made
  size_t removed = 0;         // files and links
  size_t removed_dirs = 0;    // directories
  uint64_t bytes_before = 0;  // new contents of every added or patched file
  uint64_t bytes_after = 0;   // the items that carry them, as stored
  uint64_t archive_size = 0;
};

struct BuildResult {
  bool ok = false;
  // Set when ok is false; may span several lines (one per refused entry).
  std::string error;
  // One line each, for entries left out under skip_unsupported.
  std::vector<std::string> warnings;
  BuildSummary summary;
};

// Writes DIR/precomplete for the installation in `dir` (the file lists
// itself too).
BuildResult WritePrecomplete(const std::string& dir, const BuildOptions& options);

// Writes `archive` with every file of `new_dir`, which must hold its
// precomplete file.
BuildResult BuildCompleteUpdate(const std::string& new_dir, const std::string& archive,
                                const BuildOptions& options);

// Writes `archive` that turns the tree `old_dir` into the tree `new_dir`.
BuildResult BuildPartialUpdate(const std::string& old_dir, const std::string& new_dir,
                               const std::string& archive, const BuildOptions& options);

}  // namespace mkupdate
