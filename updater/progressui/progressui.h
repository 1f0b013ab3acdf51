// SPDX-License-Identifier: MIT
// The progress window: built on the main thread, fed by the worker through
// two lock-free values that the window's timer polls.
#pragma once

// The worker's side (UpdateProgressUI, QuitProgressUI) is the core's seam;
// this window is its implementation in the updater program.
#include "updater/progress.h"

// Initialises GTK (a missing display is no error) and, with a display,
// reads the window's strings and icon beside argv[0] (argv[0] + ".ini",
// ".png") while they are still the installed version's. Call first thing
// in main, before the arguments are looked at and before any update
// starts. Returns 0.
int InitProgressUI(int* argc, char*** argv);

// Main thread: after half a second, builds and runs the window unless the
// update is over or past 70 percent (or the strings InitProgressUI read
// were missing). Returns -1 when no window could be
// shown for a reason of its own, else 0 once the window has closed.
int ShowProgressUI();
