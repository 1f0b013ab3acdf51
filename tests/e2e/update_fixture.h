// SPDX-License-Identifier: MIT
// Helpers for running the built updater end to end: update archives made
// from items in memory, the updater started as its own process with a
// chosen environment, and snapshots of trees. Patches come from
// tests/support/zdelta_builder.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/kab_builder.h"

namespace e2e {

using test_formats::ArchiveItem;

// Writes a KAB archive at `path` whose items are the bzip2-compressed
// contents, as the updater expects them.
void WriteUpdateArchive(const std::string& path, const std::vector<ArchiveItem>& items);

struct UpdaterOptions {
  std::vector<std::string> env;  // "NAME=value" entries added to the environment
  std::string cwd;               // working directory to start in, if not empty
  uid_t uid = 0;                 // run as this user (and group) when not 0
  long max_processes = 0;        // RLIMIT_NPROC for the updater, when not 0
  std::string program;           // the updater to run; empty: the built one

  UpdaterOptions& Env(const std::string& entry) {
    env.push_back(entry);
    return *this;
  }
  UpdaterOptions& In(const std::string& directory) {
    cwd = directory;
    return *this;
  }
  UpdaterOptions& Program(const std::string& path) {
    program = path;
    return *this;
  }
  UpdaterOptions& As(uid_t user, long process_limit = 0) {
    uid = user;
    max_processes = process_limit;
    return *this;
  }
};

struct UpdaterResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string error_output;
};

// Starts the updater with `args` (after the program name), without a
// display and without any of the updater's own variables inherited.
pid_t StartUpdater(const std::vector<std::string>& args, const UpdaterOptions& options,
                   const std::string& error_file);
// Longer than any run of the updater in these tests takes, far shorter than
// CTest's time-out: a hung updater fails its test instead of the whole run.
constexpr std::chrono::seconds kDeadline{60};

// Waits for a child process (such as one started by StartUpdater) to end:
// its exit status, or -1 when it did not exit normally or was still running
// at the deadline (it is then killed).
int WaitForExit(pid_t pid, std::chrono::milliseconds deadline = kDeadline);
// Checks `condition` every 10 ms until it holds (true), the child `running`
// ended (false, so that a child that died early fails at once) or the
// deadline passed (false).
bool WaitUntil(const std::function<bool()>& condition, pid_t running,
               std::chrono::milliseconds deadline = kDeadline);
UpdaterResult RunUpdater(const std::vector<std::string>& args, const UpdaterOptions& options = {});

// A copy of the built updater whose settings beside it say KeepPrevious=0:
// it updates as before there was a previous version, keeping nothing.
// Made once per test program.
std::string UpdaterKeepingNothing();

// A copy of the built updater in `dir` with `settings` as its updater.ini;
// returns its path.
std::string UpdaterWithSettings(const std::string& dir, const std::string& settings);

// Every entry below `root` with its kind, mode and content:
// "d 755", "f 644 <content>" or "l -> <target>".
std::map<std::string, std::string> Snapshot(const std::string& root);

std::vector<std::string> ReadLines(const std::string& path);

// Whether a line of `lines` starts with `prefix`, or matches the regular
// expression `pattern` as a whole.
bool HasLineStartingWith(const std::vector<std::string>& lines, const std::string& prefix);
bool HasLineMatching(const std::vector<std::string>& lines, const std::string& pattern);

}  // namespace e2e
