// SPDX-License-Identifier: MIT
#include "tools/mkupdate/progress_bar.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace mkupdate {
namespace {

// Redraws the whole bar on each call; with `last` set it also ends the line, so later output
// starts on a fresh line.
void DrawProgress(const JobProgress& progress, std::chrono::steady_clock::time_point start,
                  bool last) {
  constexpr int kWidth = 30;
  const size_t done = progress.files_done;
  // Integer division rounds down: 12 of 40 files gives 30*12/40 = 9 marks. A zero total draws a
  // full bar and avoids dividing by zero.
  const int filled =
      progress.files_total ? static_cast<int>(kWidth * done / progress.files_total) : kWidth;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  // The leading "\r" returns to the start of the line, so each call overwrites the previous bar.
  fprintf(stderr, "\r[%s%s] %zu/%zu files  %.1f/%.1f MB  %lld:%02lld%s",
          std::string(filled, '#').c_str(), std::string(kWidth - filled, ' ').c_str(), done,
          progress.files_total, progress.bytes_done / 1e6, progress.bytes_total / 1e6,
          static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60),
          last ? "\n" : "");
  fflush(stderr);
}

}  // namespace

ProgressObserver StderrProgressBar() {
  // Captured once here, so the elapsed time counts from when the observer is made, not from its
  // first call.
  const auto start = std::chrono::steady_clock::now();
  return [start](const JobProgress& progress, bool last) { DrawProgress(progress, start, last); };
}

}  // namespace mkupdate
