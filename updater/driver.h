// The updater's process flow: command line and modes, the worker thread,
// staged updates and replace requests, relaunching the application.
#pragma once

// Derives the installation directory from apply_to_dir into `buffer`
// (kPathBufferSize bytes): apply_to_dir itself in a normal update, its parent
// in a background update or replace request. False when there is none.
bool get_install_dir(char* buffer);

// The worker thread's entry: applies the update (or performs the replace),
// writes the outcome to update.status and calls QuitProgressUI last.
void* DoUpdate(void* unused);

// The whole of main: returns the exit status, or does not return when the
// application is relaunched.
int UpdaterMain(int argc, char** argv);
