// SPDX-License-Identifier: MIT
// `mkupdate release`: every archive of one version in one go. The complete
// archive of the new tree, one partial archive per earlier version's tree
// (left out when it is not clearly smaller than the complete one), each
// verified and signed as the single commands do, and release.json, the list
// an application's update check reads to pick the smallest archive that
// applies to its installed version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/mkupdate/update_builder.h"

namespace mkupdate {

struct ReleaseArchive {
  std::string file;  // name inside the output directory
  uint64_t size = 0;
  std::string sha256;               // lower-case hex
  std::optional<std::string> from;  // the old version; none for the complete archive
  std::vector<std::string> keys;    // base64 public keys that signed it
};

struct ReleaseResult {
  bool ok = false;
  std::string error;
  std::vector<std::string> warnings;
  std::string channel;
  std::string version;
  std::vector<ReleaseArchive> archives;  // the complete one first, then by old tree
  std::vector<std::string> left_out;     // old versions whose partial did not pay
};

// A partial archive above this fraction of the complete archive's size is
// left out: the complete one serves that version as well.
inline constexpr double kPartialSizeLimit = 0.9;

// The [Update] Version of the tree `dir` (its settings file: updater.ini at
// the top, or `settings_path` relative to the tree). False with `error`
// when there is none.
bool ReadTreeVersion(const std::string& dir, const std::string& settings_path, std::string* version,
                     std::string* error);

// Fills the channel and version of `options` from the new tree's settings
// (options->settings_path inside `new_dir`) where the command line gave
// none: the first of its Channels and its Version. Refuses a channel that
// is not among the tree's Channels and a version other than its Version,
// and, with `version_required`, a missing version. False with `error`.
bool ResolveProductOptions(const std::string& new_dir, bool channel_given, bool version_given,
                           bool version_required, BuildOptions* options, std::string* error);

// Writes the archives and OUT_DIR/release.json. Channel and version of the
// release come from `options` (the caller fills them from the new tree's
// settings when not given); each old tree's version from its own settings.
ReleaseResult BuildRelease(const std::string& new_dir, const std::string& out_dir,
                           const std::vector<std::string>& old_dirs,
                           const std::string& settings_path, const BuildOptions& options);

// The JSON text of release.json for `result`.
std::string ReleaseJson(const ReleaseResult& result);

}  // namespace mkupdate
