// SPDX-License-Identifier: MIT
// The signed feed: release.json and release.json.sig as mkupdate writes
// them, checked before anything in them is believed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavc {

using Key = std::array<unsigned char, 32>;

inline constexpr size_t kMaxFeedSize = 1 << 20;        // release.json
inline constexpr size_t kMaxSignatureSize = 64 << 10;  // release.json.sig

struct FeedArchive {
  std::string file;  // a plain file name beside release.json
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::optional<std::string> from;
};

struct Feed {
  std::string channel;
  std::string version;
  int64_t feed_version = 0;
  int64_t expires = 0;  // seconds since the epoch
  std::string notes;
  bool critical = false;
  std::optional<int> rollout_percent;
  std::vector<FeedArchive> archives;
};

// True when a line of `signatures` ("PUBKEY SIGNATURE", base64) is a valid
// Ed25519 signature by one of `trusted` over "ZAV-FEED-ED25519-v1", a zero
// byte and `json`; else false with `why`.
bool VerifyFeedSignature(const std::string& json, const std::string& signatures,
                         const std::vector<Key>& trusted, std::string* why);

// Parses a release.json; false with `why` when a field is missing, of the
// wrong type or out of range, or an archive name is not a plain file name.
bool ParseFeed(const std::string& json, Feed* feed, std::string* why);

// "2026-01-31T12:00:00Z" (UTC, optional fraction) to seconds since the epoch.
bool ParseRfc3339(const std::string& text, int64_t* seconds);

}  // namespace zavc
