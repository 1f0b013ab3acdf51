// SPDX-License-Identifier: MIT
// The run's command line as one value, made once by the driver and handed
// to every step that needs it, and the status file that tells the calling
// application how far the update got.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// What the run does with the apply-to directory.
enum class UpdateMode {
  kNormal,      // applies the update to the installation itself
  kBackground,  // applies it to a staged copy (wait-pid -1)
  kReplace,     // swaps the staged copy in (a wait-pid containing "/replace")
};

struct Invocation {
  // Argument 1, absolute: the update directory.
  std::string update_dir;
  // Argument 2, absolute, one trailing slash removed.
  std::string apply_to_dir;
  // The installation: apply_to_dir in a normal update, its parent in the
  // other modes; empty when it cannot be derived.
  std::string install_dir;
  UpdateMode mode = UpdateMode::kNormal;
  // ZAV_OS_UPDATE was set: the system's package manager owns the files the
  // precomplete list names, and a background update stages nothing.
  bool os_update = false;
  // Argument 3: the process to wait for (0: none).
  pid_t wait_pid = 0;
  // Argument 0, handed to the rollback a health check starts.
  std::string program_name;
  // Argument 4: the working directory of the relaunched application.
  std::string callback_dir;
  // Arguments 5 on: the application to relaunch and its arguments; empty
  // when there is none.
  std::vector<std::string> relaunch;

  bool background() const { return mode == UpdateMode::kBackground; }
  bool replace() const { return mode == UpdateMode::kReplace; }
};

// Replaces "<dir>/update.status" with a new file holding `text` (no
// terminator added), creating missing directories above it with mode 0755.
// The update log is made durable first. The replacement is whole and
// durable when the call returns true, and a failure or power loss leaves
// the previous status: the text is written and flushed under the name
// "update.status.new", which then takes the status's name.
// A link at either name is replaced, never written through. False for an
// empty `dir`.
[[nodiscard]] bool WriteStatus(const std::string& dir, const char* text);

// Logs "failed: CODE" and writes "failed: CODE\n" as the status in `dir`.
[[nodiscard]] bool WriteFailedStatus(const std::string& dir, int code);
