// SPDX-License-Identifier: MIT
// The seam through which the update's core reports progress. The core only
// calls these two functions; whoever is attached only listens. The updater
// program links the GTK window as their implementation; tests and fuzz
// targets link a recorder, so nothing below the driver needs a UI library.
#pragma once

// Worker thread: the update has reached `percent` (0 to 100).
void UpdateProgressUI(float percent);

// Worker thread: the update is over; a window showing it may close.
void QuitProgressUI();
