// SPDX-License-Identifier: MIT
// The C interface of the update client over the feed, fetch and state parts.
#include "zav/client.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/kab_read.h"
#include "archive/kab_version.h"
#include "client/feed.h"
#include "client/fetch.h"
#include "client/sha256.h"
#include "client/state.h"
#include "common/dir_files.h"
#include "common/ini_reader.h"
#include "common/process.h"
#include "common/raii.h"
#include "updater/settings/update_settings.h"

using zavc::DownloadStatus;
using zavc::FetchStatus;

// Holds the caller's options and the outcome of the last call; every string handed out by
// zav_client_error, zav_client_warning, zav_client_check_json and zav_client_check points into
// these members, so it stays valid only until the next call that rewrites it, or until
// zav_client_free.
struct zav_client {
  std::string install_dir;
  std::string update_dir;
  std::string updater;
  bool allow_metered = false;
  // Set by Fail and cleared at the start of Check and Apply; it keeps the message of the last
  // failure.
  std::string error;
  // LoadState appends here and nothing clears it, so a warning stays visible across later calls.
  std::string warning;

  // The last check.
  std::string check_json;
  // Filled by Check. file, size, sha256 and archive_url are only written when an update is chosen,
  // so after a check without one they still hold an earlier check's values; zav_client_check
  // blanks file and size for that reason.
  std::string version, file, notes, reason, sha256, archive_url;
  uint64_t size = 0;
  bool update = false;
  bool critical = false;
};

namespace {

// [Update] of the installation's updater.ini, as far as the client reads it.
struct ClientSettings {
  UpdateSettings update;
  std::string feed_url;
  std::string proxy;
  std::string ca_file;  // empty: the system's certificate authorities
  bool allow_metered = false;
  // ReadSettings always replaces these two defaults through SmallNumber, with the same values as
  // fallbacks.
  int stall_seconds = 30;
  int retries = 5;
};

// Strips only spaces and tabs; an all-blank value becomes empty, which ReadSettings treats like a
// missing key.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Accepts only 1 to 6 plain digits, so signs, blanks and overflowing values fall back; an accepted
// value is clamped, e.g. StallSeconds "5000" gives 3600 and Retries "" gives 5.
int SmallNumber(const std::string& text, int fallback, int low, int high) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return fallback;
  return std::clamp(std::atoi(text.c_str()), low, high);
}

ClientSettings ReadSettings(const std::string& install_dir) {
  const std::string path = install_dir + "/updater.ini";
  ClientSettings settings;
  settings.update = ReadUpdateSettings(path);
  // A failing read returns an empty string, so for each key a read error counts as "not set".
  auto value_of = [&path](const char* key) -> std::string {
    char value[1][kIniValueSize] = {};
    // The name is followed by an extra zero byte, and the std::string's own terminator adds a
    // second one after it.
    const std::string keys = std::string(key) + '\0';
    if (read_strings(path.c_str(), keys.c_str(), 1, value, "Update") != 0) return {};
    return Trim(value[0]);
  };
  settings.feed_url = value_of("FeedURL");
  settings.proxy = value_of("Proxy");
  // A vendor's own authority, shipped in the installation, is named
  // relative to it.
  settings.ca_file = value_of("CAFile");
  // An absolute path is kept as it stands; e.g. "certs/ca.pem" becomes install_dir +
  // "/certs/ca.pem".
  if (!settings.ca_file.empty() && settings.ca_file[0] != '/')
    settings.ca_file = install_dir + "/" + settings.ca_file;
  // Only the exact value "1" allows metered downloads; "yes" or "true" do not.
  settings.allow_metered = value_of("AllowMetered") == "1";
  settings.stall_seconds = SmallNumber(value_of("StallSeconds"), 30, 1, 3600);
  settings.retries = SmallNumber(value_of("Retries"), 5, 0, 100);
  return settings;
}

// Commas, spaces and tabs all separate, and empty pieces are dropped; e.g. "stable, beta" gives
// {"stable", "beta"}, while "" gives an empty list, which Check reads as "any channel".
std::vector<std::string> SplitChannels(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  // The appended comma flushes the last name without a separate step after the loop.
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return out;
}

std::string UpdateDir(const zav_client* client) {
  // Without an explicit update dir, downloads go to install_dir/updates/0.
  return client->update_dir.empty() ? client->install_dir + "/updates/0" : client->update_dir;
}

// The state file lives in the parent of the update dir; e.g. "/opt/app/updates/0/" loses its
// trailing slash, its parent is "/opt/app/updates", and the file is "/opt/app/updates/" +
// kStateFileName. A dir without a slash gives "."; a dir directly under the root gives "/".
std::string StatePath(const zav_client* client) {
  std::string dir = UpdateDir(client);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const size_t slash = dir.rfind('/');
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : dir.substr(0, slash);
  return parent + "/" + zavc::kStateFileName;
}

// The archive `file` beside the feed at `feed_url`.
std::string Sibling(const std::string& feed_url, const std::string& file) {
  // Query and fragment are cut first, so a slash inside them cannot be taken as the directory;
  // e.g. "feeds/stable.json?t=1" with "a.kab" gives "feeds/a.kab".
  const size_t query = feed_url.find_first_of("?#");
  const std::string path = feed_url.substr(0, query);
  return path.substr(0, path.rfind('/') + 1) + file;
}

// Whether this install id falls within the first `percent` of the
// installations for `version`: a hash of both, so that each release picks
// its early installations afresh and a higher percent keeps the earlier ones.
bool InRollout(const std::string& install_id, const std::string& version, int percent) {
  const std::string seed = install_id + "/" + version;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  // The first four digest bytes, big-endian, reduced to a bucket from 0 to 9999; percent 25 admits
  // buckets 0 to 2499, percent 0 none and percent 100 all.
  const uint32_t bucket = ((uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                           (uint32_t{digest[2]} << 8) | uint32_t{digest[3]}) %
                          10000;
  return bucket < static_cast<uint32_t>(percent) * 100;
}

// Creates each prefix that ends before a slash and then the whole path; starting at index 1 skips
// the empty prefix of an absolute path, and an existing directory is no error.
bool MkdirParents(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      const std::string part = dir.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// The network monitor's answer; ZAV_UPDATE_METERED=0 or 1 overrides it for
// machines whose monitor is wrong (and for tests).
bool NetworkIsMetered() {
  // Any non-empty value other than "0" counts as metered.
  if (const char* forced = getenv("ZAV_UPDATE_METERED"); forced && *forced)
    return strcmp(forced, "0") != 0;
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  // With no monitor the network counts as unmetered.
  return monitor && g_network_monitor_get_network_metered(monitor);
}

// Learns the outcome of the version last handed to the updater: a failed
// health check ("failed: 45", the update rolled back) marks it bad.
void ReadPendingOutcome(zav_client* client, zavc::State* state) {
  // Nothing has been handed to the updater, so there is no outcome to learn.
  if (state->pending.empty()) return;
  const std::string path = UpdateDir(client) + "/update.status";
  // O_NOFOLLOW refuses a symlink in place of the status file.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  // A status file last written before the pending version was handed over belongs to an earlier
  // run and is ignored.
  if (!fd || fstat(fd.get(), &st) != 0 || st.st_mtime < state->pending_since) return;
  char text[64] = {};
  // One byte is kept free so text always ends in a zero byte; only the first 63 bytes are
  // examined.
  const ssize_t n = read(fd.get(), text, sizeof(text) - 1);
  if (n <= 0) return;
  const std::string status(text, static_cast<size_t>(n));
  // rfind with position 0 is a prefix test; a version already listed is not added twice.
  if (status.rfind("failed: 45", 0) == 0 &&
      std::find(state->bad_versions.begin(), state->bad_versions.end(), state->pending) ==
          state->bad_versions.end()) {
    state->bad_versions.push_back(state->pending);
    // The list keeps the 32 most recent bad versions, dropping the oldest first.
    if (state->bad_versions.size() > 32) state->bad_versions.erase(state->bad_versions.begin());
  }
  // Any failure ends the wait for this version; other statuses leave it pending for a later check.
  if (status.rfind("failed", 0) == 0) state->pending.clear();
}

int Fail(zav_client* client, int code, const std::string& message) {
  client->error = message;
  return code;
}

// Each refusal returns before the state file is loaded or written, so a feed that fails any check
// leaves the saved state untouched.
int Check(zav_client* client) {
  client->error.clear();
  client->update = false;
  client->check_json.clear();
  const ClientSettings settings = ReadSettings(client->install_dir);
  if (settings.feed_url.empty())
    return Fail(client, ZAV_USAGE,
                "no FeedURL in [Update] of " + client->install_dir + "/updater.ini");
  if (!settings.update.key_error.empty())
    return Fail(client, ZAV_FEED_REFUSED, "PublicKeys: " + settings.update.key_error);
  if (settings.update.public_keys.empty())
    return Fail(client, ZAV_FEED_REFUSED, "no trusted keys: set PublicKeys in [Update]");
  if (sodium_init() < 0) return Fail(client, ZAV_FAILED, "cannot initialise the crypto library");

  // The same network options serve both the feed and its signature file.
  const zavc::NetOptions net{settings.proxy, settings.ca_file, settings.stall_seconds,
                             settings.retries};
  std::string json, signatures, error;
  switch (zavc::FetchDocument(settings.feed_url, zavc::kMaxFeedSize, net, &json, &error)) {
    case FetchStatus::kOk:
      break;
    case FetchStatus::kTooLarge:
      return Fail(client, ZAV_FEED_REFUSED, "feed larger than 1 MiB");
    case FetchStatus::kNetwork:
      return Fail(client, ZAV_NETWORK, error);
  }
  // The signatures sit in a separate document named after the feed with ".sig" appended.
  switch (zavc::FetchDocument(settings.feed_url + ".sig", zavc::kMaxSignatureSize, net, &signatures,
                              &error)) {
    case FetchStatus::kOk:
      break;
    case FetchStatus::kTooLarge:
      return Fail(client, ZAV_FEED_REFUSED, "signature file larger than 64 KiB");
    case FetchStatus::kNetwork:
      return Fail(client, ZAV_NETWORK, error);
  }
  std::vector<zavc::Key> keys(settings.update.public_keys.begin(),
                              settings.update.public_keys.end());
  std::string why;
  if (!zavc::VerifyFeedSignature(json, signatures, keys, &why))
    return Fail(client, ZAV_FEED_REFUSED, "feed refused: " + why);
  zavc::Feed feed;
  if (!zavc::ParseFeed(json, &feed, &why))
    return Fail(client, ZAV_FEED_REFUSED, "feed refused: malformed: " + why);
  const std::vector<std::string> channels = SplitChannels(settings.update.channels);
  if (!channels.empty() &&
      std::find(channels.begin(), channels.end(), feed.channel) == channels.end())
    return Fail(
        client, ZAV_FEED_REFUSED,
        "feed refused: channel " + feed.channel + " is not one of " + settings.update.channels);
  // Expiry is checked before the state is read, so an expired feed never updates feed_versions.
  const int64_t now = static_cast<int64_t>(time(nullptr));
  if (feed.expires <= now)
    return Fail(client, ZAV_FEED_REFUSED, "feed refused: expired (replayed or not refreshed)");

  const std::string state_path = StatePath(client);
  zavc::State state = zavc::LoadState(state_path, &client->warning);
  const auto seen = state.feed_versions.find(feed.channel);
  // A feed_version equal to the one already accepted passes; only a lower one is refused per
  // channel, which stops an older signed feed from being served again.
  if (seen != state.feed_versions.end() && feed.feed_version < seen->second) {
    return Fail(client, ZAV_FEED_REFUSED,
                "feed refused: feed_version " + std::to_string(feed.feed_version) +
                    " is lower than " + std::to_string(seen->second) + " already accepted");
  }
  // The copy taken before any change lets the code below decide whether the state must be written.
  const zavc::State before = state;
  state.feed_versions[feed.channel] = feed.feed_version;
  ReadPendingOutcome(client, &state);

  const std::string& installed = settings.update.version;
  const auto& bad = state.bad_versions;
  nlohmann::ordered_json out;
  // The order of these tests decides the reason reported: up to date wins over a bad version,
  // which wins over the rollout; a critical feed skips the rollout test.
  if (!installed.empty() && compare_versions(feed.version.c_str(), installed.c_str()) <= 0) {
    client->reason = "up to date";
  } else if (std::find(bad.begin(), bad.end(), feed.version) != bad.end()) {
    client->reason = "version " + feed.version + " marked bad: its update failed the health check";
  } else if (!feed.critical && feed.rollout_percent &&
             !InRollout(state.install_id, feed.version, *feed.rollout_percent)) {
    client->reason =
        "not yet in the rollout (" + std::to_string(*feed.rollout_percent) + " percent)";
  } else {
    // A delta whose "from" equals the installed version wins over any full archive, even one
    // listed earlier; a full archive is only taken while nothing is chosen. E.g. archives [full,
    // from "1.0"]: installed "1.0" takes the delta, "0.9" takes the full one. With several
    // matching deltas the last one is taken, and with an unknown installed version only full
    // archives count.
    const zavc::FeedArchive* chosen = nullptr;
    for (const auto& archive : feed.archives) {
      if (archive.from && !installed.empty() && *archive.from == installed) chosen = &archive;
      if (!archive.from && !chosen) chosen = &archive;
    }
    if (!chosen) {
      client->reason = "no archive for version " + installed;
    } else {
      client->update = true;
      client->file = chosen->file;
      client->size = chosen->size;
      client->sha256 = chosen->sha256;
      client->archive_url = Sibling(settings.feed_url, chosen->file);
    }
  }
  client->version = feed.version;
  client->critical = feed.critical;
  client->notes = feed.notes;
  if (client->update) {
    client->reason.clear();
    out["update"] = true;
    out["version"] = feed.version;
    out["file"] = client->file;
    out["size"] = client->size;
    out["critical"] = feed.critical;
    out["notes"] = feed.notes;
  } else {
    out["update"] = false;
    out["reason"] = client->reason;
  }
  client->check_json = out.dump();
  // The state is also written on the first feed seen for a channel and whenever LoadState left a
  // warning.
  const bool changed = !client->warning.empty() || before.feed_versions != state.feed_versions ||
                       before.bad_versions != state.bad_versions ||
                       before.pending != state.pending || seen == state.feed_versions.end();
  if (changed) {
    // The directory is everything before the file name's last slash.
    const std::string dir = state_path.substr(0, state_path.rfind('/'));
    if (!MkdirParents(dir) || !zavc::SaveState(state_path, state, &error))
      return Fail(client, ZAV_FAILED, error.empty() ? "cannot create " + dir : error);
  }
  return ZAV_OK;
}

// Reuses an archive already downloaded: the size is compared first so a wrong-sized file is never
// hashed, and only a regular file reached without a final symlink counts.
bool SameSha256(const std::string& path, uint64_t size, const std::string& sha256) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != size) {
    return false;
  }
  zavc::Sha256 hash;
  return zavc::HashFile(fd.get(), size, &hash) && hash.HexDigest() == sha256;
}

int Download(zav_client* client, zav_progress_fn progress, void* user) {
  // Every download starts with a fresh check, so it always fetches what the current signed feed
  // names.
  int result = Check(client);
  if (result != ZAV_OK) return result;
  if (!client->update) return Fail(client, ZAV_FAILED, "no update to download: " + client->reason);
  const ClientSettings settings = ReadSettings(client->install_dir);
  // Either the caller's flag or AllowMetered=1 lets the download go ahead on a metered network.
  if (!client->allow_metered && !settings.allow_metered && NetworkIsMetered()) {
    return Fail(client, ZAV_METERED,
                "metered network: not downloading (--allow-metered or AllowMetered=1 to allow)");
  }
  const std::string dir = UpdateDir(client);
  if (!MkdirParents(dir))
    return Fail(client, ZAV_FAILED, "cannot create " + dir + ": " + strerror(errno));
  const std::string final_path = dir + "/update.kab";
  const std::string part_path = final_path + ".part";
  // A matching update.kab is not fetched again; the progress callback is then called once with the
  // full size.
  if (!SameSha256(final_path, client->size, client->sha256)) {
    const zavc::NetOptions net{settings.proxy, settings.ca_file, settings.stall_seconds,
                               settings.retries};
    const zavc::Progress report = [&](uint64_t received, uint64_t total) {
      if (progress) progress(received, total, user);
    };
    std::string error;
    DownloadStatus status = DownloadStatus::kMismatch;
    // A part whose bytes do not hash right is dropped and fetched once more.
    for (int attempt = 0; attempt < 2 && status == DownloadStatus::kMismatch; ++attempt) {
      // The download goes to a .part file; only a verified part is renamed over update.kab, so the
      // final name never holds an incomplete archive.
      status = zavc::DownloadToPart(client->archive_url, part_path, client->size, client->sha256,
                                    net, report, &error);
    }
    switch (status) {
      case DownloadStatus::kOk:
        break;
      case DownloadStatus::kNetwork:
        return Fail(client, ZAV_NETWORK, error);
      case DownloadStatus::kMismatch:
      case DownloadStatus::kFailed:
        return Fail(client, ZAV_FAILED, error);
    }
    if (rename(part_path.c_str(), final_path.c_str()) != 0)
      return Fail(client, ZAV_FAILED, "cannot rename " + part_path + ": " + strerror(errno));
    // A rename the flush loses only means downloading the archive again.
    (void)SyncDirectory(dir.c_str());
  } else if (progress) {
    progress(client->size, client->size, user);
  }
  return ZAV_OK;
}

// Checks that the archive and the updater are there, records the version going in, then starts the
// updater detached and reports only whether exec succeeded.
int Apply(zav_client* client, long wait_pid, const char* const* argv) {
  client->error.clear();
  const std::string dir = UpdateDir(client);
  const std::string archive = dir + "/update.kab";
  if (access(archive.c_str(), R_OK) != 0)
    return Fail(client, ZAV_FAILED, "no " + archive + ": download first");
  const std::string updater =
      client->updater.empty() ? client->install_dir + "/updater" : client->updater;
  if (access(updater.c_str(), X_OK) != 0)
    return Fail(client, ZAV_FAILED, "cannot run the updater " + updater + ": " + strerror(errno));

  // Remember which version goes in, so that a failed health check marks
  // it; an update.status older than this start says nothing about it.
  ProductInfo info = {};
  // Only an archive whose product info loads with a version is recorded; otherwise the updater
  // still runs but no health-check outcome is tied to it.
  if (UniqueFile file(fopen(archive.c_str(), "rb"));
      file && kab_load_product_info_stream(file.get(), &info) == 0 && info.version) {
    zavc::State state = zavc::LoadState(StatePath(client), &client->warning);
    state.pending = info.version;
    state.pending_since = static_cast<int64_t>(time(nullptr));
    std::string ignored;
    // A state that cannot be saved does not stop the update; only the later bad-version marking is
    // lost.
    zavc::SaveState(StatePath(client), state, &ignored);
  }
  free_product_info(&info);

  // Arguments are the updater, the update dir and the install dir, then a pid, or -1 when only
  // argv is given, then the install dir again and argv. E.g. wait_pid 0 and argv {"app", null}
  // give: updater dir install -1 install app.
  std::vector<std::string> args = {updater, dir, client->install_dir};
  if (wait_pid > 0 || argv) args.push_back(std::to_string(wait_pid > 0 ? wait_pid : -1));
  if (argv && argv[0]) {
    args.push_back(client->install_dir);
    for (const char* const* a = argv; *a; ++a) args.push_back(*a);
  }
  std::vector<char*> exec_args;
  // exec_args points into the strings of args, which must stay unchanged until execv.
  for (std::string& a : args) exec_args.push_back(a.data());
  exec_args.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC closes the write end in a successful exec, so the parent reads end of file; only a
  // failed exec writes its errno there.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(client, ZAV_FAILED, "cannot start the updater");
  // Two forks and a new session: the updater is no child of the
  // application, so it outlives it and is never left a zombie.
  const pid_t child = fork();
  if (child < 0) return Fail(client, ZAV_FAILED, "cannot start the updater: fork failed");
  if (child == 0) {
    close(pipe_fds[0]);
    setsid();
    const pid_t grandchild = fork();
    // The first child exits at once, leaving the grandchild orphaned in the new session; its exit
    // code tells the parent whether the second fork worked.
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    execv(exec_args[0], exec_args.data());
    const int err = errno;
    (void)!write(pipe_fds[1], &err, sizeof(err));
    _exit(127);
  }
  // The parent closes its write end so that read below sees end of file once the grandchild has
  // exec'd or exited.
  close(pipe_fds[1]);
  int status = 0;
  (void)WaitForChild(child, &status);  // a lost child reads as a failed start below
  int exec_error = 0;
  const ssize_t n = read(pipe_fds[0], &exec_error, sizeof(exec_error));
  close(pipe_fds[0]);
  // A failed second fork reports EAGAIN, since no errno came through the pipe; an exec failure
  // reports the errno the grandchild sent.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n > 0) {
    return Fail(
        client, ZAV_FAILED,
        "cannot start the updater " + updater + ": " + strerror(n > 0 ? exec_error : EAGAIN));
  }
  return ZAV_OK;
}

}  // namespace

extern "C" {

zav_client* zav_client_new(const char* install_dir) {
  // Returns null when allocation fails; a null install_dir means the current directory.
  auto* client = new (std::nothrow) zav_client;
  if (client) client->install_dir = install_dir ? install_dir : ".";
  return client;
}

void zav_client_free(zav_client* client) { delete client; }

void zav_client_set_update_dir(zav_client* client, const char* dir) {
  // A null or empty path restores the default, install_dir/updates/0.
  client->update_dir = dir ? dir : "";
}

void zav_client_set_updater(zav_client* client, const char* path) {
  // A null or empty path restores the default, install_dir/updater.
  client->updater = path ? path : "";
}

void zav_client_set_allow_metered(zav_client* client, int allow) {
  client->allow_metered = allow != 0;
}

// Exceptions from the C++ code become ZAV_FAILED with their message, so none cross the C boundary;
// info is filled even on failure, from whatever the check had set.
int zav_client_check(zav_client* client, zav_update_info* info) {
  int result;
  try {
    result = Check(client);
  } catch (const std::exception& e) {
    result = Fail(client, ZAV_FAILED, e.what());
  }
  if (info) {
    info->update = client->update ? 1 : 0;
    info->version = client->version.c_str();
    // file and size are blanked without an update because the client keeps them from an earlier
    // check.
    info->file = client->update ? client->file.c_str() : "";
    info->size = client->update ? client->size : 0;
    info->critical = client->critical ? 1 : 0;
    info->notes = client->notes.c_str();
    info->reason = client->reason.c_str();
  }
  return result;
}

const char* zav_client_check_json(const zav_client* client) { return client->check_json.c_str(); }

int zav_client_download(zav_client* client, zav_progress_fn progress, void* user) {
  try {
    return Download(client, progress, user);
  } catch (const std::exception& e) {
    return Fail(client, ZAV_FAILED, e.what());
  }
}

int zav_client_apply(zav_client* client, long wait_pid, const char* const* argv) {
  try {
    return Apply(client, wait_pid, argv);
  } catch (const std::exception& e) {
    return Fail(client, ZAV_FAILED, e.what());
  }
}

const char* zav_client_error(const zav_client* client) { return client->error.c_str(); }
const char* zav_client_warning(const zav_client* client) { return client->warning.c_str(); }

}  // extern "C"
