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

#include "tools/mkupdate/signing.h"
#include "tools/mkupdate/update_builder.h"

namespace mkupdate {

struct ReleaseArchive {
  std::string file;  // name inside the output directory
  uint64_t size = 0;
  std::string sha256;               // lower-case hex
  std::optional<std::string> from;  // the old version; none for the complete archive
  std::vector<std::string> keys;    // base64 public keys that signed it
};

// What release.json says about the feed itself, beside the archives.
struct FeedOptions {
  int64_t now = 0;                      // seconds since the epoch; 0: the clock
  std::optional<int64_t> feed_version;  // default: `now`
  int expires_days = 14;
  std::optional<std::string> notes;  // text of the release notes
  bool critical = false;
  std::optional<int> rollout;  // percent of installations offered the release
};

// The feed fields as written into release.json.
struct FeedFields {
  int64_t feed_version = 0;
  std::string expires;  // RFC 3339 UTC
  std::optional<std::string> notes;
  bool critical = false;
  std::optional<int> rollout_percent;
  std::string rollout_start;  // RFC 3339 UTC, with rollout_percent
};

struct ReleaseResult {
  bool ok = false;
  std::string error;
  std::vector<std::string> warnings;
  std::string channel;
  std::string version;
  std::vector<ReleaseArchive> archives;  // the complete one first, then by old tree
  std::vector<std::string> left_out;     // old versions whose partial did not pay
  FeedFields feed;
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
                           const std::string& settings_path, const BuildOptions& options,
                           const FeedOptions& feed = {});

// The JSON text of release.json for `result`.
std::string ReleaseJson(const ReleaseResult& result);

// Seconds since the epoch as RFC 3339 UTC ("2026-01-31T12:00:00Z").
std::string Rfc3339(int64_t seconds);

// The text of release.json.sig for the exact bytes `json`: one line
// "PUBKEY SIGNATURE" (standard base64) per seed, each an Ed25519 signature
// over "ZAV-FEED-ED25519-v1", a zero byte and `json`.
std::string FeedSignatures(const std::string& json, const std::vector<SigningSeed>& seeds);

// `mkupdate feed`: re-signs OUT_DIR/release.json with a later expiry, a
// higher feed_version (`feed.feed_version` or `now`, and above the current
// one either way) and, when given, a rollout percent no lower than the
// current one; the archives stay as they are. False with `error`.
bool ResignFeed(const std::string& out_dir, const std::vector<SigningSeed>& seeds,
                const FeedOptions& feed, std::string* error);

}  // namespace mkupdate
