// SPDX-License-Identifier: MIT
// The work of an update: for every job of the plan, a patch and a
// compressed copy of the new file (in the chosen codec), the smaller one written as the job's item.
// Jobs run on a pool of threads; how far they are is reported to an observer (the progress bar)
// from the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/item_encoder.h"
#include "tools/mkupdate/plan.h"

namespace mkupdate {

enum class Outcome { kUnchanged, kAdded, kPatched, kFailed };

struct JobResult {
  Outcome outcome = Outcome::kFailed;
  uint64_t stored_size = 0;  // bytes of the item written
  std::string error;         // set for kFailed, unless another job failed first
};

// How far the jobs are; the counters grow while the workers run.
struct JobProgress {
  std::atomic<size_t> files_done{0};
  std::atomic<uint64_t> bytes_done{0};
  size_t files_total = 0;
  uint64_t bytes_total = 0;
};

// Called about five times a second while jobs run, and once more with
// `last` set when all have ended.
using ProgressObserver = std::function<void(const JobProgress& progress, bool last)>;

// Does one job: compares, diffs and compresses the file `job.path` of the
// two roots and writes the item to `output` (nothing for kUnchanged).
JobResult RunJob(const Job& job, const std::string& old_root, const std::string& new_root,
                 const std::string& output, ItemCodec codec);

// Runs every job on `threads` threads (0: one per core; never more than
// there are jobs). Result i belongs to job i and its item is the file
// "<items_dir>/<i>", so the outcome does not depend on the thread count.
// After a failure no further job starts; those not run stay kFailed with no
// error. `observer` may be empty.
std::vector<JobResult> RunJobs(const std::vector<Job>& jobs, const std::string& old_root,
                               const std::string& new_root, const std::string& items_dir,
                               ItemCodec codec, unsigned threads, const ProgressObserver& observer);

}  // namespace mkupdate
