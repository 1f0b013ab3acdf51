// SPDX-License-Identifier: MIT
#include "tools/mkupdate/jobs.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "tools/mkupdate/delta.h"
#include "tools/mkupdate/files.h"
#include "tools/mkupdate/mapped_file.h"

namespace mkupdate {

JobResult RunJob(const Job& job, const std::string& old_root, const std::string& new_root,
                 const std::string& output, ItemCodec codec) {
  JobResult result;
  MappedFile new_file;
  // If the open fails, the result stays kFailed with the error MappedFile set.
  if (!new_file.Open(new_root + "/" + job.path, &result.error)) return result;
  const std::span<const unsigned char> new_data = new_file.bytes();
  std::vector<unsigned char> patch;
  if (job.kind == JobKind::kPatchOrAdd) {
    MappedFile old_file;
    if (!old_file.Open(old_root + "/" + job.path, &result.error)) return result;
    const std::span<const unsigned char> old_data = old_file.bytes();
    // Byte-equal files need no item, so no output file is written for them.
    if (std::ranges::equal(old_data, new_data)) {
      result.outcome = Outcome::kUnchanged;
      return result;
    }
    std::string ignored;  // a file the generator cannot take is added whole
    // A failed patch is cleared so the compressed copy is stored instead; its error is dropped on
    // purpose.
    if (!MakePatch(old_data, new_data, true, &patch, &ignored, codec)) patch.clear();
  }
  std::vector<unsigned char> compressed;
  if (!EncodeFileContents(new_data, codec, &compressed)) {
    result.error = "out of memory compressing " + job.path;
    return result;
  }
  // The patch is used only when strictly smaller, so a tie stores the whole file. Jobs that are
  // not kPatchOrAdd never have a patch.
  const bool use_patch = !patch.empty() && patch.size() < compressed.size();
  const std::vector<unsigned char>& item = use_patch ? patch : compressed;
  if (!WriteWholeFile(output, item, &result.error)) return result;
  result.outcome = use_patch ? Outcome::kPatched : Outcome::kAdded;
  result.stored_size = item.size();
  return result;
}

std::vector<JobResult> RunJobs(const std::vector<Job>& jobs, const std::string& old_root,
                               const std::string& new_root, const std::string& items_dir,
                               ItemCodec codec, unsigned threads,
                               const ProgressObserver& observer) {
  std::vector<JobResult> results(jobs.size());
  JobProgress progress;
  progress.files_total = jobs.size();
  for (const Job& job : jobs) progress.bytes_total += job.size;

  // next hands out job indices, so each job runs at most once across all threads. failed makes
  // every worker stop taking new indices after any failure.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable finished;
  size_t running = 0;
  auto worker = [&] {
    // failed is checked before next++, so after a failure no new index is taken, and unrun results
    // keep their default kFailed with an empty error.
    for (size_t i; !failed && (i = next++) < jobs.size();) {
      results[i] = RunJob(jobs[i], old_root, new_root, items_dir + "/" + std::to_string(i), codec);
      if (results[i].outcome == Outcome::kFailed) failed = true;
      // The progress counters are atomics, because the observer reads them on the calling thread
      // while workers update them.
      progress.files_done++;
      progress.bytes_done += jobs[i].size;
    }
    // running is decremented under the mutex, so the wait loop cannot test it between the change
    // and the notify and miss the last wake-up.
    std::lock_guard lock(mutex);
    --running;
    finished.notify_all();
  };
  unsigned count = threads ? threads : std::thread::hardware_concurrency();
  // The count is kept between one thread (hardware_concurrency may return 0) and one thread per
  // job; for example, 8 cores and 3 jobs give 3 threads.
  count = static_cast<unsigned>(std::clamp<size_t>(count, 1, std::max<size_t>(jobs.size(), 1)));
  std::vector<std::thread> pool;
  running = count;
  for (unsigned t = 0; t < count; ++t) pool.emplace_back(worker);

  {
    std::unique_lock lock(mutex);
    while (running > 0) {
      // The observer runs on the calling thread with the mutex held, between waits of at most 200
      // ms, which gives the rate of about five calls a second.
      if (observer) observer(progress, false);
      finished.wait_for(lock, std::chrono::milliseconds(200));
    }
  }
  // Every worker has already left its loop by now; join only reclaims the threads.
  for (std::thread& thread : pool) thread.join();
  if (observer) observer(progress, true);
  return results;
}

}  // namespace mkupdate
