// SPDX-License-Identifier: MIT
// Stands in for the progress window in test and fuzz binaries: the
// implementation of updater/progress.h that only records what it is told.
#pragma once

#include <vector>

// Every UpdateProgressUI value since the last ClearProgress.
std::vector<float>& RecordedProgress();
inline void ClearProgress() { RecordedProgress().clear(); }

// How many times QuitProgressUI was called since the program started.
int QuitProgressCount();
