// SPDX-License-Identifier: MIT
// The updater program: the driver with the GTK progress window plugged in.
#include "updater/driver/driver.h"
#include "updater/driver/environment.h"
#include "updater/progressui/progressui.h"

int main(int argc, char** argv) {
  // Before the toolkit reads any of it: a privileged run loads no code the
  // caller's environment names.
  if (IsPrivilegedRun()) ClearUntrustedEnvironment();
  // GTK sees the command line first and may take its own options out of it.
  InitProgressUI(&argc, &argv);
  return UpdaterMain(argc, argv, ShowProgressUI);
}
