// SPDX-License-Identifier: MIT
#include "tests/support/progress_recorder.h"

#include "updater/progress.h"

// A function-local static, so it exists on first use whatever the initialisation order.
std::vector<float>& RecordedProgress() {
  static std::vector<float> values;
  return values;
}

namespace {
int quit_count = 0;
}  // namespace

int QuitProgressCount() { return quit_count; }

void UpdateProgressUI(float percent) { RecordedProgress().push_back(percent); }

// Never reset; ClearProgress empties only the values.
void QuitProgressUI() { quit_count++; }
