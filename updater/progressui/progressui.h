// The progress window: built on the main thread, fed by the worker through
// two lock-free values that the window's timer polls.
#pragma once

// Remembers argv[0] and initialises GTK (a missing display is no error).
// Call first thing in main, before the arguments are looked at. Returns 0.
int InitProgressUI(int* argc, char*** argv);

// Main thread: after half a second, builds and runs the window unless the
// update is over or past 70 percent. Returns -1 when no window could be
// shown for a reason of its own, else 0 once the window has closed.
int ShowProgressUI();

// Worker thread: stores the percentage (0 to 100) for the window.
void UpdateProgressUI(float percent);

// Worker thread: asks the window to close. Never cleared again.
void QuitProgressUI();
