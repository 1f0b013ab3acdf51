// SPDX-License-Identifier: MIT
// The client's memory between runs, one small JSON file: the highest
// feed_version accepted per channel (a replayed older feed is refused), a
// random install id (decides the rollout; it never leaves the machine),
// versions whose update failed its health check, and the version last
// handed to the updater.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zavc {

inline constexpr char kStateFileName[] = "zav-update.state";

struct State {
  std::string install_id;  // 32 lower-case hex digits
  std::map<std::string, int64_t> feed_versions;
  std::vector<std::string> bad_versions;
  std::string pending;        // version handed to the updater, until its outcome is known
  int64_t pending_since = 0;  // when it was handed over (seconds since the epoch)
};

// Reads the state file at `path`. A missing file gives a fresh state; a
// damaged one (unreadable, too large, not what this writes) also gives a
// fresh state and sets `warning`. A fresh state has a new install id.
State LoadState(const std::string& path, std::string* warning);

// Replaces the state file whole: a temporary file beside it, flushed, then
// renamed over it, and the directory flushed. False with `error`.
bool SaveState(const std::string& path, const State& state, std::string* error);

}  // namespace zavc
