// SPDX-License-Identifier: MIT
// The updater's process flow: command line and modes, the worker thread,
// staged updates and replace requests, relaunching the application.
#pragma once

#include <vector>

#include "updater/previous/previous.h"
#include "updater/state/update_state.h"

// The worker thread's body: applies the update (or performs the replace)
// that `invocation` names, writes the outcome to update.status and calls
// QuitProgressUI last. True when the update was committed (or the swap made).
[[nodiscard]] bool DoUpdate(const Invocation& invocation);

// Applies <update_dir>/update.kab, the rollback update this process made
// from the previous version's store, to the installation `invocation`
// names: unchecked (it is its own, and older by design), under the journal,
// leaving the store alone. Writes the outcome to update.status; OK or the
// failing code. The old directories' modes, `dir_modes`, are given before
// the commit.
[[nodiscard]] int ApplyRollbackUpdate(const Invocation& invocation,
                                      const std::vector<DirectoryMode>& dir_modes);

// Runs the progress window on the calling thread until the update is over;
// what ShowProgressUI does in the updater program.
using ShowWindowFn = int (*)();

// The whole of main once the window's toolkit has seen the command line:
// returns the exit status, or does not return when the application is
// relaunched. `show_window` (may be null) runs on the main thread while the
// worker applies a normal update.
int UpdaterMain(int argc, char** argv, ShowWindowFn show_window);
