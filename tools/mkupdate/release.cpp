// SPDX-License-Identifier: MIT
#include "tools/mkupdate/release.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "archive/kab_version.h"
#include "common/ini_reader.h"
#include "common/raii.h"
#include "tools/mkupdate/files.h"
#include "tools/mkupdate/signing.h"

namespace mkupdate {
namespace {

namespace fs = std::filesystem;

// A version as a file-name part: anything but letters, digits and ".+-_"
// becomes '_', so that no version can name another directory.
std::string FileNamePart(const std::string& text) {
  // The copy is rewritten in place: "1.2/beta" becomes "1.2_beta", so a slash cannot add a path
  // level to the archive names built from it.
  std::string out = text;
  for (char& c : out) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '+' || c == '-' || c == '_';
    if (!plain) c = '_';
  }
  return out;
}

// Streams the file through libsodium's incremental SHA-256 in 64 KiB reads, so an archive of any
// size needs only this one buffer. Returns false with `error` when the open fails or a read error
// ends the loop.
bool Sha256OfFile(const std::string& path, std::string* hex, std::string* error) {
  UniqueFile file(fopen(path.c_str(), "rb"));
  if (!file) {
    *error = "cannot read " + path;
    return false;
  }
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(1 << 16);
  size_t n;
  // fread returns 0 both at end of file and on error; the ferror check below tells the two apart.
  while ((n = fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
    crypto_hash_sha256_update(&state, buffer.data(), n);
  if (ferror(file.get())) {
    *error = "cannot read " + path;
    return false;
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  // Two hex digits per digest byte plus the terminator: a 32-byte digest gives 64 characters in 65
  // bytes.
  char text[2 * sizeof(digest) + 1];
  sodium_bin2hex(text, sizeof(text), digest, sizeof(digest));
  *hex = text;
  return true;
}

// One archive to make: the complete one (old_dir empty) or a partial one.
struct Job {
  // Empty for the complete archive; RunJobs picks the builder by this field.
  std::string old_dir;
  // Read from the old tree's settings and used in the partial's file name, in its "from" field and
  // in left_out.
  std::string old_version;
  std::string file;
  // Written only by the worker that claimed this job's index, and read only after RunJobs has
  // joined every thread.
  BuildResult result;
};

// Runs every job, up to `parallel` at a time.
void RunJobs(std::vector<Job>& jobs, const std::string& new_dir, const std::string& out_dir,
             const BuildOptions& options, unsigned parallel) {
  // Each fetch_add hands out a distinct index, so no two workers build the same job. The vector is
  // never resized while they run, so the references stay valid.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // Workers claim indices until the counter passes the end: with 3 jobs and 2 workers, 0, 1 and
    // 2 are each handed out once, to whichever thread reaches the counter first.
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      Job& job = jobs[i];
      const std::string path = out_dir + "/" + job.file;
      job.result = job.old_dir.empty() ? BuildCompleteUpdate(new_dir, path, options)
                                       : BuildPartialUpdate(job.old_dir, new_dir, path, options);
    }
  };
  std::vector<std::thread> threads;
  // Starts parallel-1 threads because the calling thread works too; a `parallel` of 0 or 1 runs
  // every job on the caller.
  for (unsigned t = 1; t < parallel; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

// Writes release.json and its signatures, each file replaced whole.
static bool WriteFeed(const std::string& out_dir, const std::string& json,
                      const std::vector<SigningSeed>& seeds, std::string* error) {
  // The signatures cover exactly the string written as release.json, so the .sig matches its
  // bytes. The && stops at the first failing write and keeps that write's error.
  const std::string signatures = FeedSignatures(json, seeds);
  return WriteFileReplacing(out_dir + "/release.json", AsBytes(json), error) &&
         WriteFileReplacing(out_dir + "/release.json.sig", AsBytes(signatures), error);
}

bool ReadTreeVersion(const std::string& dir, const std::string& settings_path, std::string* version,
                     std::string* error) {
  // The settings file is updater.ini at the tree's top unless settings_path names one relative to
  // the tree.
  const std::string path = dir + "/" + (settings_path.empty() ? "updater.ini" : settings_path);
  char values[1][kIniValueSize] = {};
  // A failed read and an empty value both count as no version.
  if (read_strings(path.c_str(), "Version\0", 1, values, "Update") != 0 || !values[0][0]) {
    *error = "no [Update] Version in " + path;
    return false;
  }
  *version = values[0];
  return true;
}

namespace {

std::string SettingsFile(const std::string& dir, const std::string& settings_path) {
  return dir + "/" + (settings_path.empty() ? "updater.ini" : settings_path);
}

// The tree's Channels split at commas and blanks.
std::vector<std::string> TreeChannels(const std::string& dir, const std::string& settings_path) {
  char values[1][kIniValueSize] = {};
  std::vector<std::string> channels;
  // An unreadable value gives no channels, which ResolveProductOptions takes as no restriction on
  // the channel.
  if (read_strings(SettingsFile(dir, settings_path).c_str(), "Channels\0", 1, values, "Update") !=
      0) {
    return channels;
  }
  std::string current;
  // Walks up to and including the terminator so the last name is flushed at '\0'. Runs of
  // separators add no empty names: "stable, beta" gives "stable" and "beta".
  for (const char* c = values[0];; ++c) {
    if (*c == '\0' || *c == ',' || *c == ' ' || *c == '\t') {
      if (!current.empty()) channels.push_back(current);
      current.clear();
      if (*c == '\0') break;
    } else {
      current += *c;
    }
  }
  return channels;
}

}  // namespace

bool ResolveProductOptions(const std::string& new_dir, bool channel_given, bool version_given,
                           bool version_required, BuildOptions* options, std::string* error) {
  const std::string file = SettingsFile(new_dir, options->settings_path);
  std::string tree_version;
  std::string ignored;
  // A missing version is not yet an error here; the checks below decide, so the message is
  // discarded.
  const bool has_version =
      ReadTreeVersion(new_dir, options->settings_path, &tree_version, &ignored);
  if (!version_given && has_version) options->version = tree_version;
  // Compared with compare_versions rather than as text, so only versions that function calls
  // different are refused.
  if (version_given && has_version &&
      compare_versions(options->version.c_str(), tree_version.c_str()) != 0) {
    *error = "-V " + options->version + " does not match the Version " + tree_version + " of " +
             file + ": the updated installation would take itself for another version";
    return false;
  }
  // Fails only when neither the command line nor the tree supplies a version.
  if (version_required && !version_given && !has_version) {
    *error = "no [Update] Version in " + file + " (or give -V)";
    return false;
  }
  // Verifying applies the archive as the updated installation would, and
  // an installation that trusts keys refuses an unsigned archive.
  char keys[1][kIniValueSize] = {};
  // Checked only when verifying without any signing seed. A non-empty PublicKeys value means the
  // verification would reject the unsigned archive.
  if (options->verify && options->signing_seeds.empty() &&
      read_strings(file.c_str(), "PublicKeys\0", 1, keys, "Update") == 0 && keys[0][0]) {
    *error = "the tree trusts keys: pass --sign KEY (" + file + " lists PublicKeys)";
    return false;
  }
  const std::vector<std::string> channels = TreeChannels(new_dir, options->settings_path);
  // The first listed channel is the default.
  if (!channel_given && !channels.empty()) options->channel = channels.front();
  // An empty or missing Channels list accepts any channel given on the command line.
  if (channel_given && !channels.empty() &&
      std::find(channels.begin(), channels.end(), options->channel) == channels.end()) {
    *error = "-c " + options->channel + " is not one of the Channels of " + file +
             ": the updated installation would refuse its own channel";
    return false;
  }
  return true;
}

ReleaseResult BuildRelease(const std::string& new_dir, const std::string& out_dir,
                           const std::vector<std::string>& old_dirs,
                           const std::string& settings_path, const BuildOptions& options,
                           const FeedOptions& feed) {
  ReleaseResult release;
  // One `now` feeds feed_version, the expiry and the rollout start, so all three agree. A zero
  // `feed.now` means the clock.
  const int64_t now = feed.now ? feed.now : static_cast<int64_t>(time(nullptr));
  release.feed.feed_version = feed.feed_version.value_or(now);
  // Days of 86400 seconds: the default of 14 days gives now + 1209600.
  release.feed.expires = Rfc3339(now + int64_t{86400} * feed.expires_days);
  release.feed.notes = feed.notes;
  release.feed.critical = feed.critical;
  release.feed.rollout_percent = feed.rollout;
  // rollout_start is set only together with a rollout percent, and ReleaseJson writes it only
  // then.
  if (feed.rollout) release.feed.rollout_start = Rfc3339(now);
  release.channel = options.channel;
  release.version = options.version;
  // Needed before the SHA-256 and signing calls below.
  if (sodium_init() < 0) {
    release.error = "cannot initialise the hash library";
    return release;
  }
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) {
    release.error = "cannot create " + out_dir + ": " + ec.message();
    return release;
  }
  // Writing over an earlier release would leave its archives beside a
  // release.json that no longer lists them, and a failure halfway would
  // leave neither release whole: a release goes into a directory of its own.
  if (!fs::is_empty(out_dir, ec) || ec) {
    release.error = out_dir + " is not empty: a release needs an empty or new directory";
    return release;
  }

  const std::string version_part = FileNamePart(options.version);
  // Job 0 is always the complete archive; complete_size and the order of release.archives depend
  // on that.
  std::vector<Job> jobs(1);
  jobs[0].file = "complete-" + version_part + ".kab";
  for (const std::string& old_dir : old_dirs) {
    Job job;
    job.old_dir = old_dir;
    // An old tree without a readable version stops the release before any archive is built.
    if (!ReadTreeVersion(old_dir, settings_path, &job.old_version, &release.error)) return release;
    job.file = "partial-" + FileNamePart(job.old_version) + "-to-" + version_part + ".kab";
    // Compares the cleaned names, so two versions that differ only in characters FileNamePart
    // replaces are refused as duplicates.
    if (std::any_of(jobs.begin(), jobs.end(), [&](const Job& j) { return j.file == job.file; })) {
      release.error = "two old trees have version " + job.old_version;
      return release;
    }
    jobs.push_back(std::move(job));
  }

  // The archives are made side by side; the cores are shared among them.
  const unsigned cores =
      options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  // Never 0, because the complete job is always present. With 8 cores and 3 jobs: parallel 3, and
  // each build gets 8/3 = 2 threads; a single job gets all 8.
  const unsigned parallel = std::min<unsigned>(cores, static_cast<unsigned>(jobs.size()));
  BuildOptions each = options;
  each.threads = std::max(1u, cores / parallel);
  // Per-archive progress is turned off while several archives are built at once.
  each.progress = false;
  RunJobs(jobs, new_dir, out_dir, each, parallel);

  for (Job& job : jobs) {
    // Every archive sees the same new tree, so its warnings come once.
    for (const std::string& w : job.result.warnings) {
      // A linear search removes duplicates and keeps the order in which warnings were first seen.
      if (std::find(release.warnings.begin(), release.warnings.end(), w) == release.warnings.end())
        release.warnings.push_back(w);
    }
    // Any failed build fails the whole release and removes every job's file, including those that
    // built, so nothing half-made is left. Errors from the removals are ignored.
    if (!job.result.ok) {
      release.error = job.file + ": " + job.result.error;
      for (const Job& made : jobs) fs::remove(out_dir + "/" + made.file, ec);
      return release;
    }
  }
  // Measured against kPartialSizeLimit: with a 100 MB complete archive, a partial above 90 MB is
  // deleted and its old version goes into left_out.
  const uint64_t complete_size = jobs[0].result.summary.archive_size;
  for (Job& job : jobs) {
    const std::string path = out_dir + "/" + job.file;
    if (!job.old_dir.empty() && static_cast<double>(job.result.summary.archive_size) >
                                    kPartialSizeLimit * static_cast<double>(complete_size)) {
      fs::remove(path, ec);
      release.left_out.push_back(job.old_version);
      continue;
    }
    ReleaseArchive archive;
    archive.file = job.file;
    archive.size = fs::file_size(path, ec);
    // Sha256OfFile sets its own message; only a failed file_size needs the fallback text.
    if (ec || !Sha256OfFile(path, &archive.sha256, &release.error)) {
      if (release.error.empty()) release.error = "cannot read " + path;
      return release;
    }
    if (!job.old_dir.empty()) archive.from = job.old_version;
    // Lists the seeds whose signature checks out on the archive as written.
    archive.keys = KeysThatSigned(path, options.signing_seeds);
    release.archives.push_back(std::move(archive));
  }

  // The JSON is built from `release` after every archive is listed. `ok` is set only once both
  // feed files are written.
  if (!WriteFeed(out_dir, ReleaseJson(release), options.signing_seeds, &release.error))
    return release;
  release.ok = true;
  return release;
}

std::string ReleaseJson(const ReleaseResult& result) {
  // ordered_json keeps keys in insertion order, so the written layout follows the code below.
  nlohmann::ordered_json root;
  root["channel"] = result.channel;
  root["version"] = result.version;
  root["archives"] = nlohmann::ordered_json::array();
  for (const ReleaseArchive& archive : result.archives) {
    nlohmann::ordered_json entry;
    entry["file"] = archive.file;
    entry["size"] = archive.size;
    entry["sha256"] = archive.sha256;
    // JSON null marks the complete archive.
    entry["from"] = archive.from ? nlohmann::ordered_json(*archive.from) : nullptr;
    entry["keys"] = archive.keys;
    root["archives"].push_back(std::move(entry));
  }
  root["feed_version"] = result.feed.feed_version;
  root["expires"] = result.feed.expires;
  // Unset optional feed fields are left out entirely rather than written as null or false.
  if (result.feed.notes) root["notes"] = *result.feed.notes;
  if (result.feed.critical) root["critical"] = true;
  if (result.feed.rollout_percent) {
    root["rollout"] = {{"percent", *result.feed.rollout_percent},
                       {"start", result.feed.rollout_start}};
  }
  // Two-space indent and a trailing newline; these are the exact bytes that FeedSignatures signs.
  return root.dump(2) + "\n";
}

std::string Rfc3339(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  // gmtime_r gives UTC, e.g. 0 becomes "1970-01-01T00:00:00Z", 20 characters, which fit in the
  // 32-byte buffer.
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string FeedSignatures(const std::string& json, const std::vector<SigningSeed>& seeds) {
  static constexpr char kDomain[] = "ZAV-FEED-ED25519-v1";
  // sizeof counts the terminator, so the message is the domain, one zero byte, then the JSON.
  std::string message(kDomain, sizeof(kDomain));  // the domain and its zero byte
  message += json;
  std::string lines;
  for (const SigningSeed& seed : seeds) {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    unsigned char signature[crypto_sign_BYTES];
    // A seed whose key pair cannot be made is skipped, so there can be fewer lines than seeds.
    if (sodium_init() < 0 || crypto_sign_seed_keypair(public_key, secret_key, seed.data()) != 0)
      continue;
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_key);
    // The secret key is wiped right after each signature, before the next seed.
    sodium_memzero(secret_key, sizeof(secret_key));
    char text[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof(text), signature, sizeof(signature),
                      sodium_base64_VARIANT_ORIGINAL);
    lines += PublicKeyText(seed) + " " + text + "\n";
  }
  return lines;
}

bool ResignFeed(const std::string& out_dir, const std::vector<SigningSeed>& seeds,
                const FeedOptions& feed, std::string* error) {
  const std::string path = out_dir + "/release.json";
  std::vector<unsigned char> data;
  if (!ReadWholeFile(path, &data, error)) return false;
  nlohmann::ordered_json root = nlohmann::ordered_json::parse(data.begin(), data.end(), nullptr,
                                                              /*allow_exceptions=*/false);
  if (!root.is_object() || !root.contains("archives") || !root.contains("version")) {
    *error = path + " is not a release.json written by mkupdate release";
    return false;
  }
  const int64_t now = feed.now ? feed.now : static_cast<int64_t>(time(nullptr));
  int64_t current = 0;
  // A missing or non-integer feed_version counts as 0.
  if (root.contains("feed_version") && root["feed_version"].is_number_integer())
    current = root["feed_version"].get<int64_t>();
  // The default is max(now, current+1): with now 1000 and current 1000 it is 1001. A given
  // --feed-version is used as is and checked below.
  int64_t next = feed.feed_version.value_or(std::max(now, current + 1));
  if (next <= current) {
    *error = "--feed-version " + std::to_string(next) + " is not above the current feed_version " +
             std::to_string(current) + ": installations that saw it would refuse the feed";
    return false;
  }
  root["feed_version"] = next;
  // The expiry is always recomputed from now, even when no other field changes.
  root["expires"] = Rfc3339(now + int64_t{86400} * feed.expires_days);
  // Notes and critical change only when given; a false `critical` leaves an existing true in
  // place.
  if (feed.notes) root["notes"] = *feed.notes;
  if (feed.critical) root["critical"] = true;
  if (feed.rollout) {
    // A missing rollout means everyone is offered the release already.
    int percent_now = 100;
    if (root.contains("rollout") && root["rollout"].is_object() &&
        root["rollout"].value("percent", nlohmann::ordered_json()).is_number_integer()) {
      percent_now = root["rollout"]["percent"].get<int>();
    }
    // An equal percent is accepted; only a lower one is refused.
    if (*feed.rollout < percent_now) {
      *error = "--rollout " + std::to_string(*feed.rollout) + " is below the current " +
               std::to_string(percent_now) +
               " percent: installations already offered the release would lose it";
      return false;
    }
    const bool started = root.contains("rollout") && root["rollout"].is_object() &&
                         root["rollout"].value("start", nlohmann::ordered_json()).is_string();
    // Keeps an existing start, so raising the percent does not restart the rollout.
    const std::string start = started ? root["rollout"]["start"].get<std::string>() : Rfc3339(now);
    root["rollout"] = {{"percent", *feed.rollout}, {"start", start}};
  }
  // The archives list is written back as parsed, with the same formatting as ReleaseJson.
  return WriteFeed(out_dir, root.dump(2) + "\n", seeds, error);
}

}  // namespace mkupdate
