// SPDX-License-Identifier: MIT
// mkupdate: the command line over the update-making library.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/kab_format.h"
#include "tools/common/cli.h"
#include "tools/mkupdate/files.h"
#include "tools/mkupdate/patch_file.h"
#include "tools/mkupdate/release.h"
#include "tools/mkupdate/signing.h"
#include "tools/mkupdate/update_builder.h"

namespace {

using tools::kExitSuccess;
using tools::kExitUsage;

// Printed on stdout for --help and on stderr after every usage error.
constexpr const char* kUsage =
    "usage: mkupdate [options] COMMAND ARGUMENTS\n"
    "\n"
    "commands:\n"
    "  precomplete DIR                    write DIR/precomplete, the list of what a\n"
    "                                     later complete update removes\n"
    "  complete NEW_DIR ARCHIVE           archive that installs NEW_DIR whole\n"
    "  partial OLD_DIR NEW_DIR ARCHIVE    archive that turns OLD_DIR into NEW_DIR\n"
    "  diff OLD NEW PATCH                 one binary patch from OLD to NEW\n"
    "  apply OLD PATCH NEW                rebuild NEW from OLD and PATCH\n"
    "  release NEW_DIR OUT_DIR [OLD_DIR...]\n"
    "                                     the complete archive of NEW_DIR and a\n"
    "                                     partial one from each OLD_DIR, with\n"
    "                                     OUT_DIR/release.json listing them\n"
    "  feed --sign KEY OUT_DIR            re-sign OUT_DIR/release.json with a later\n"
    "                                     expiry and a higher feed_version\n"
    "  keygen NAME                        a signing key pair: NAME.key (secret,\n"
    "                                     mode 0600) and NAME.pub\n"
    "\n"
    "options:\n"
    "  -c CHANNEL          channel stored in the archive (default: the first of\n"
    "                      NEW_DIR's [Update] Channels, else release); must be\n"
    "                      one of those Channels\n"
    "  -V VERSION          version stored in the archive (default: NEW_DIR's\n"
    "                      [Update] Version, else 0); must equal that Version\n"
    "  --sign KEYFILE      sign with the secret key in KEYFILE; up to 8 times\n"
    "                      (sign with the old and the new key to rotate keys)\n"
    "  --settings PATH     the settings file inside each tree (default:\n"
    "                      updater.ini); verification applies the archive with\n"
    "                      NEW_DIR's settings\n"
    "  --feed-version N    release, feed: the feed_version (default: now, in\n"
    "                      seconds since the epoch)\n"
    "  --expires-days N    release, feed: the feed expires N days on (default 14)\n"
    "  --notes FILE        release, feed: release notes (text) for the feed\n"
    "  --critical          release, feed: offered to every installation at once\n"
    "  --rollout PERCENT   release, feed: share of installations offered it\n"
    "  -j THREADS          worker threads (default: one per core)\n"
    "  -z                  diff: compress the patch, as archives store it\n"
    "  --zdelta10          diff: only the ZDELTA10 form, never the ZDELTX10 form\n"
    "                      that xz and zstd patches of x86-64 programs take where\n"
    "                      it is smaller\n"
    "  --zdeltx10          diff: only the ZDELTX10 form (x86-64 programs only)\n"
    "  --compress CODEC    how items and patches are compressed: bzip2 (default),\n"
    "                      xz or zstd; only updaters that read xz and zstd items\n"
    "                      can apply such archives\n"
    "  --skip-unsupported  leave out, with a warning, entries an update cannot\n"
    "                      express (devices, pipes, sockets, names the manifest\n"
    "                      cannot quote, links whose target is absolute or leads\n"
    "                      out of the tree)\n"
    "  --no-verify         do not apply the archive with the updater to check it\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 wrong usage\n";

// Everything parsed from argv: the positional words in order, the options for the build library,
// and the diff and feed settings, which main routes to the command that uses them.
struct CommandLine {
  std::vector<std::string> words;
  mkupdate::BuildOptions options;
  bool compress_patch = false;
  mkupdate::PatchForms patch_forms = mkupdate::PatchForms::kSmaller;
  bool help = false;
  bool show_version = false;
  // These record whether -c and -V were given, so ResolveProductOptions knows whether to take the
  // defaults from NEW_DIR's settings or check the given values against them.
  bool channel_given = false;
  bool version_given = false;
  // Also copied into options.settings_path; RunRelease passes this copy to BuildRelease
  // separately.
  std::string settings_path;
  std::vector<std::string> key_files;
  mkupdate::FeedOptions feed;
  std::string notes_file;
};

// A whole number in [low, high] from `text`; false otherwise.
bool ParseNumber(const std::string& text, long long low, long long high, long long* out) {
  // At most 18 digits always fits a long long, so stoll cannot overflow. Digits alone pass, so
  // "-5", "+5" and "1e3" are all rejected.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::stoll(text);
  return *out >= low && *out <= high;
}

int UsageError(const std::string& message) {
  tools::PrintMessage("mkupdate", message);
  // The usage text follows the message on stderr, and the exit status is the usage code, 2 by the
  // usage text.
  fputs(kUsage, stderr);
  return kExitUsage;
}

// Fills `line`; returns an error message for a malformed command line.
std::string ParseCommandLine(int argc, char** argv, CommandLine* line) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value and moves i past it; returns false when the
    // option is the last argument.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string threads;
    if (arg == "--help" || arg == "-h") {
      line->help = true;
    } else if (arg == "--version") {
      line->show_version = true;
    } else if (arg == "--skip-unsupported") {
      line->options.skip_unsupported = true;
    } else if (arg == "--no-verify") {
      line->options.verify = false;
    } else if (arg == "-z") {
      line->compress_patch = true;
    } else if (arg == "--zdelta10") {
      line->patch_forms = mkupdate::PatchForms::kZdelta10Only;
    } else if (arg == "--zdeltx10") {
      line->patch_forms = mkupdate::PatchForms::kZdeltx10Only;
    } else if (arg == "--compress" || arg.rfind("--compress=", 0) == 0) {
      // For --compress=NAME the name starts at index 11, after the 11-character prefix; plain
      // --compress (10 characters) reads the name from the next argument.
      std::string name = arg.size() > 10 ? arg.substr(11) : "";
      if (arg.size() == 10 && !value(&name)) return "--compress needs bzip2, xz or zstd";
      if (!ParseItemCodec(name, &line->options.codec))
        return "unknown codec " + name + " (bzip2, xz or zstd)";
    } else if (arg == "-c") {
      if (!value(&line->options.channel)) return "-c needs a channel";
      line->channel_given = true;
    } else if (arg == "-V") {
      if (!value(&line->options.version)) return "-V needs a version";
      line->version_given = true;
    } else if (arg == "--settings") {
      if (!value(&line->settings_path)) return "--settings needs a path";
      line->options.settings_path = line->settings_path;
    } else if (arg == "--sign") {
      std::string key_file;
      if (!value(&key_file)) return "--sign needs a key file";
      line->key_files.push_back(key_file);
      // A ninth --sign is refused as soon as it is parsed.
      if (line->key_files.size() > 8) return "at most 8 --sign keys";
    } else if (arg == "--feed-version" || arg == "--expires-days" || arg == "--rollout") {
      std::string text;
      long long number = 0;
      // The bounds are 0 to 100 for --rollout, 1 to 3650 for --expires-days, and 0 to 2^53 for
      // --feed-version.
      const long long high = arg == "--rollout"        ? 100
                             : arg == "--expires-days" ? 3650
                                                       : (1LL << 53);
      // The same bounds build the message, so "--rollout 150" gives "--rollout needs a whole
      // number from 0 to 100".
      if (!value(&text) || !ParseNumber(text, arg == "--expires-days" ? 1 : 0, high, &number))
        return arg + " needs a whole number from " + (arg == "--expires-days" ? "1" : "0") +
               " to " + std::to_string(high);
      if (arg == "--feed-version") line->feed.feed_version = number;
      if (arg == "--expires-days") line->feed.expires_days = static_cast<int>(number);
      if (arg == "--rollout") line->feed.rollout = static_cast<int>(number);
    } else if (arg == "--notes") {
      if (!value(&line->notes_file)) return "--notes needs a file";
    } else if (arg == "--critical") {
      line->feed.critical = true;
    } else if (arg.rfind("-j", 0) == 0) {
      threads = arg.substr(2);
      if ((threads.empty() && !value(&threads)) || atoi(threads.c_str()) < 1) {
        return "-j needs a number of threads";
      }
      line->options.threads = static_cast<unsigned>(atoi(threads.c_str()));
    } else if (arg.size() > 1 && arg[0] == '-') {
      return "unknown option " + arg;
    } else {
      line->words.push_back(arg);
    }
  }
  // The archive's product information block has room for no more.
  if (line->options.channel.size() > KAB_MAX_CHANNEL_LENGTH)
    return "channel longer than 63 characters";
  if (line->options.version.size() > KAB_MAX_VERSION_LENGTH)
    return "version longer than 31 characters";
  // An empty string tells main that the line parsed.
  return {};
}

void PrintSummary(const mkupdate::BuildSummary& s) {
  printf(
      "%zu added, %zu patched, %zu links and %zu empty directories made, "
      "%zu files and %zu directories removed; "
      "%llu bytes of new contents stored in %llu bytes; archive %llu bytes\n",
      s.added, s.patched, s.links, s.added_dirs, s.removed, s.removed_dirs,
      static_cast<unsigned long long>(s.bytes_before),
      static_cast<unsigned long long>(s.bytes_after),
      static_cast<unsigned long long>(s.archive_size));
}

// Warnings are printed even when the build failed, before its error. summary is false for
// precomplete, which makes no archive to describe.
int Report(const mkupdate::BuildResult& result, bool summary) {
  for (const std::string& warning : result.warnings) tools::PrintMessage("mkupdate", warning);
  if (!result.ok) return tools::ReportFailure("mkupdate", result.error);
  if (summary) PrintSummary(result.summary);
  return kExitSuccess;
}

int ReportSimple(bool ok, const std::string& error) {
  return ok ? kExitSuccess : tools::ReportFailure("mkupdate", error);
}

// `release`: channel and version default to the new tree's settings.
int RunRelease(CommandLine& line, const std::vector<std::string>& args) {
  // args[0] is NEW_DIR and args[1] is OUT_DIR; every later word is an OLD_DIR, and there may be
  // none.
  const std::vector<std::string> old_dirs(args.begin() + 2, args.end());
  const mkupdate::ReleaseResult result = mkupdate::BuildRelease(
      args[0], args[1], old_dirs, line.settings_path, line.options, line.feed);
  for (const std::string& warning : result.warnings)
    fprintf(stderr, "mkupdate: %s\n", warning.c_str());
  if (!result.ok) return ReportSimple(false, result.error);
  // A partial archive names the version it starts from; the complete archive has no from.
  for (const mkupdate::ReleaseArchive& archive : result.archives) {
    printf("%s: %llu bytes, %s\n", archive.file.c_str(),
           static_cast<unsigned long long>(archive.size),
           archive.from ? ("from " + *archive.from).c_str() : "complete");
  }
  // These are versions whose partial archive was dropped because it was not smaller than 0.9 of
  // the complete one.
  for (const std::string& version : result.left_out)
    printf("left out the partial from %s: not smaller than 0.9 of the complete archive\n",
           version.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  // Parsing stops at the first malformed argument, so --help and --version take effect only when
  // the whole line parsed.
  const std::string problem = ParseCommandLine(argc, argv, &line);
  if (!problem.empty()) return UsageError(problem);
  if (line.help) {
    fputs(kUsage, stdout);
    return kExitSuccess;
  }
  if (line.show_version) {
    printf("mkupdate %s\n", ZAV_VERSION);
    return 0;
  }
  if (line.words.empty()) return UsageError("no command given");
  // Progress output goes to stderr, so it is turned on only when stderr is a terminal.
  line.options.progress = isatty(STDERR_FILENO) != 0;
  const std::string command = line.words[0];
  const std::vector<std::string> args(line.words.begin() + 1, line.words.end());
  // Each command takes an exact argument count (release excepted); a mismatch falls through to the
  // final usage error.
  auto needs = [&](size_t count) { return args.size() == count; };
  std::string error;

  // precomplete and keygen run before any key or notes file is read, so they need neither.
  if (command == "precomplete" && needs(1)) {
    return Report(mkupdate::WritePrecomplete(args[0], line.options), false);
  }
  if (command == "keygen" && needs(1)) {
    return ReportSimple(mkupdate::GenerateKeyPair(args[0], &error), error);
  }
  // Every --sign key file is read before any build, and the first one that cannot be read ends the
  // run as a failure.
  for (const std::string& key_file : line.key_files) {
    mkupdate::SigningSeed seed;
    if (!mkupdate::ReadSeedFile(key_file, &seed, &error)) return ReportSimple(false, error);
    line.options.signing_seeds.push_back(seed);
  }
  // The notes are read whole and kept as text in the feed options, where release and feed use
  // them.
  if (!line.notes_file.empty()) {
    std::vector<unsigned char> notes;
    if (!mkupdate::ReadWholeFile(line.notes_file, &notes, &error))
      return ReportSimple(false, error);
    line.feed.notes = std::string(notes.begin(), notes.end());
  }
  if (command == "feed" && needs(1)) {
    // feed needs at least one key, checked only here because --sign is optional for the other
    // commands.
    if (line.options.signing_seeds.empty()) return UsageError("feed needs --sign KEY");
    return ReportSimple(
        mkupdate::ResignFeed(args[0], line.options.signing_seeds, line.feed, &error), error);
  }
  // release needs NEW_DIR and OUT_DIR and takes any number of OLD_DIRs after them.
  const bool builds = (command == "complete" && needs(2)) || (command == "partial" && needs(3)) ||
                      (command == "release" && args.size() >= 2);
  if (builds) {
    // The new tree is the second argument of partial and the first of complete and release.
    const std::string& new_dir = command == "partial" ? args[1] : args[0];
    // Channel and version not given by -c or -V are taken from the new tree's settings, and given
    // ones must match them, before any build starts.
    if (!mkupdate::ResolveProductOptions(new_dir, line.channel_given, line.version_given,
                                         command == "release", &line.options, &error)) {
      return ReportSimple(false, error);
    }
  }
  if (command == "complete" && needs(2)) {
    return Report(mkupdate::BuildCompleteUpdate(args[0], args[1], line.options), true);
  }
  if (command == "partial" && needs(3)) {
    return Report(mkupdate::BuildPartialUpdate(args[0], args[1], args[2], line.options), true);
  }
  // diff and apply skip the tree settings; diff alone uses -z, --compress and the patch form
  // options.
  if (command == "diff" && needs(3)) {
    return ReportSimple(mkupdate::DiffFiles(args[0], args[1], args[2], line.compress_patch,
                                            line.options.codec, &error, line.patch_forms),
                        error);
  }
  if (command == "apply" && needs(3)) {
    return ReportSimple(mkupdate::ApplyPatchFile(args[0], args[1], args[2], &error), error);
  }
  if (command == "release" && args.size() >= 2) return RunRelease(line, args);
  // A known command that reaches this point had the wrong number of arguments, for example "diff a
  // b".
  const bool known = command == "release" || command == "feed" || command == "keygen" ||
                     command == "precomplete" || command == "complete" || command == "partial" ||
                     command == "diff" || command == "apply";
  return UsageError(known ? "wrong number of arguments for " + command
                          : "unknown command " + command);
}
