// SPDX-License-Identifier: MIT
// The health check after a relaunch: the freshly updated application runs
// as the updater's child and has a few seconds to confirm itself; one that
// fails before it does is rolled back to the previous version.
#pragma once

#include <functional>
#include <string>

#include "updater/driver/lock.h"
#include "updater/state/update_state.h"

// How a watched application came out.
enum class AppOutcome {
  kConfirmed,      // confirmed itself, whether it still runs or has ended since
  kFailed,         // could not be started, or ended with a failure before confirming
  kExitedCleanly,  // ended with status 0 before confirming
  kStillRunning,   // neither confirmed nor ended in time
  kNotWatched,     // no child could be made (fork or pipe failed): says nothing of the program
};

struct AppVerdict {
  AppOutcome outcome = AppOutcome::kStillRunning;
  std::string why;  // for the log: "exited with status 1", "was killed by signal 9 (Killed)"
};

// Starts `argv` (program path first, null-terminated) as a child in the
// current working directory and environment, and waits up to `seconds` for
// it to end or for `is_confirmed` to hold, asking it every 100 ms and once
// more when the child has ended. The child is reaped when it ends while we
// wait; one still running on return is left running (it passes to init or
// the subreaper once we exit).
AppVerdict WatchApplication(char* const* argv, int seconds,
                            const std::function<bool()>& is_confirmed);

// Runs `program_name --rollback install_dir` as a child of this very
// program (/proc/self/exe), handing each line it prints to `line`. Its exit
// status, or -1 when it could not be started or did not exit normally.
[[nodiscard]] int RunRollback(const char* program_name, const char* install_dir,
                              const std::function<void(const std::string&)>& line);

// After a successful update with `program` to relaunch: whether its start
// is watched (HealthCheckSeconds above 0 and a previous version to go back
// to). Logs why not when a check was asked for and cannot be made.
bool HealthCheckApplies(int seconds, bool keep_previous, bool has_program, const char* install_dir);

// How a health check ended.
enum class HealthCheck {
  kUpdateKept,  // confirmed, a clean exit, or still running at the end
  kNotWatched,  // no child could be made at all: nothing was rolled back
  kFailed,      // the previous version was restored (or the rollback failed)
};

// Lets go of the installation's `lock`, starts the application `argv` and
// watches it for `seconds`. After kUpdateKept the updater ends; otherwise
// the caller relaunches the application without a check. After kFailed the
// status in the invocation's update directory says why.
HealthCheck CheckRelaunchedApplication(const Invocation& invocation, InstallationLock* lock,
                                       int seconds, char* const* argv);
