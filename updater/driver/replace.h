// SPDX-License-Identifier: MIT
// Replace requests: the staged copy INSTALL/updated takes the place of the
// installation INSTALL by three directory moves, with INSTALL.bak between.
#pragma once

#include <string>

#include "updater/driver/journal.h"
#include "updater/state/update_state.h"

// The marker ".zav-replacing" (install_layout::kReplaceMarkerName) is put
// into the staged copy for the time of the swap; it ends up in the new
// installation, and goes once the outcome is written.

// Performs the swap of the installation `install_dir` with its staged copy:
// in one step by exchanging the two directories where the file system can,
// otherwise with three moves. OK after a completed swap, otherwise the
// failing move's code, with the old installation moved back where that was
// possible. Runs on the worker thread.
// With `keep_previous` the old installation becomes the new one's previous
// version instead of being deleted; `settings_path` names the settings whose
// Version tells the two apart (read after the swap for the new one).
[[nodiscard]] int PerformReplace(const std::string& install_dir, bool keep_previous,
                                 const std::string& settings_path);

// After a failed swap: discards the staged copy, writes "pending" to
// update.status and defines ZAV_PROCESS_UPDATES for the relaunched program,
// so that the update is applied the ordinary way next time. Does nothing
// and returns false when ZAV_NO_REPLACE_FALLBACK is present or the
// installation directory cannot be derived.
[[nodiscard]] bool FallBackToPending(const Invocation& invocation);

// After the outcome of a successful swap is written: removes the marker
// from the new installation `install_dir`.
void FinishReplace(const std::string& install_dir);

// Finishes a swap that was interrupted, from what is found at INSTALL,
// INSTALL/updated and INSTALL.bak: back (the old installation with its
// staged copy) before the exchange or second move, forward (the staged copy
// as the installation, the old tree removed) after it. Logs nothing: it runs
// before the log is open, since the log of a replace lies in the staged copy.
// After kCompleted the marker stays until FinishReplace.
Recovery RecoverInterruptedReplace(const char* install_dir);
