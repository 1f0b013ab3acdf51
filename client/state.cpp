// SPDX-License-Identifier: MIT
#include "client/state.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/dir_files.h"
#include "common/raii.h"

namespace zavc {
namespace {

// Loads and saves the client's state as one JSON file. LoadState reads at most 64 KiB and keeps
// only what ParseState accepts; anything else is replaced by an empty state with a fresh random
// install id and a warning, so a damaged file never stops the client. SaveState writes a temporary
// file beside the target, syncs it, renames it over the target and syncs the directory, so a
// reader finds either the old or the new content whole.
constexpr size_t kMaxStateSize = 64 << 10;
constexpr size_t kMaxEntries = 64;

// 16 random bytes as 32 lower-case hex digits, exactly the form ParseState requires of
// `install_id`.
std::string NewInstallId() {
  unsigned char id[16];
  randombytes_buf(id, sizeof(id));
  char text[2 * sizeof(id) + 1];
  sodium_bin2hex(text, sizeof(text), id, sizeof(id));
  return text;
}

bool ValidVersion(const nlohmann::json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty() &&
         value.get_ref<const std::string&>().size() <= 64;
}

// The state in `text`, or false when it is not one this code writes.
bool ParseState(const std::string& text, State* state) {
  // With exceptions off, malformed text yields a discarded value instead of throwing, and the
  // is_object test then rejects it.
  const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  if (!root.is_object() || !root.contains("install_id") || !root["install_id"].is_string())
    return false;
  state->install_id = root["install_id"].get<std::string>();
  if (state->install_id.size() != 32 ||
      state->install_id.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return false;
  }
  if (root.contains("feed_versions")) {
    const nlohmann::json& versions = root["feed_versions"];
    if (!versions.is_object() || versions.size() > kMaxEntries) return false;
    for (const auto& [channel, value] : versions.items()) {
      // Channel names must be non-empty and their feed versions non-negative integers.
      if (channel.empty() || !value.is_number_integer() || value.get<int64_t>() < 0) return false;
      state->feed_versions[channel] = value.get<int64_t>();
    }
  }
  if (root.contains("bad_versions")) {
    const nlohmann::json& bad = root["bad_versions"];
    if (!bad.is_array() || bad.size() > kMaxEntries) return false;
    for (const nlohmann::json& version : bad) {
      if (!ValidVersion(version)) return false;
      state->bad_versions.push_back(version.get<std::string>());
    }
  }
  if (root.contains("pending")) {
    if (!ValidVersion(root["pending"])) return false;
    state->pending = root["pending"].get<std::string>();
    // A pending version is only accepted together with its integer `pending_since`.
    if (!root.contains("pending_since") || !root["pending_since"].is_number_integer()) return false;
    state->pending_since = root["pending_since"].get<int64_t>();
  }
  return true;
}

}  // namespace

State LoadState(const std::string& path, std::string* warning) {
  State state;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    // A missing file is an ordinary first run and gets no warning. Any other failure, including a
    // symlink refused by O_NOFOLLOW, is reported and replaced.
    if (errno != ENOENT) *warning = "cannot read " + path + ": " + strerror(errno) + "; replaced";
    state.install_id = NewInstallId();
    return state;
  }
  // One byte more than the limit: a read that fills it proves the file oversized without reading
  // the rest. A read error simply ends the loop with what came.
  std::string text(kMaxStateSize + 1, '\0');
  size_t got = 0;
  ssize_t n;
  while (got < text.size() && (n = read(fd.get(), &text[got], text.size() - got)) > 0) got += n;
  text.resize(got);
  if (got > kMaxStateSize || !ParseState(text, &state)) {
    *warning = "damaged state file " + path + " replaced";
    // Discards any fields ParseState filled before it failed.
    state = State{};
    state.install_id = NewInstallId();
  }
  return state;
}

bool SaveState(const std::string& path, const State& state, std::string* error) {
  nlohmann::json root;
  root["install_id"] = state.install_id;
  root["feed_versions"] = state.feed_versions;
  root["bad_versions"] = state.bad_versions;
  // Written only as a pair, matching what ParseState demands on load.
  if (!state.pending.empty()) {
    root["pending"] = state.pending;
    root["pending_since"] = state.pending_since;
  }
  const std::string text = root.dump() + "\n";

  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // mkostemp fills in the X's; the file sits in the target's directory so the rename stays on one
  // filesystem.
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    *error = "cannot create " + temp + ": " + strerror(errno);
    return false;
  }
  // A short write counts as a failure. fchmod is needed because mkostemp creates the file readable
  // by its owner only.
  const bool written =
      write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
      fchmod(fd.get(), 0644) == 0 && fsync(fd.get()) == 0;
  if (!written || rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  // The state is written again at the next check if the rename is lost.
  (void)SyncDirectory(dir.c_str());
  return true;
}

}  // namespace zavc
