// SPDX-License-Identifier: MIT
// Opening an archive with a large index: the time to read the index and build
// the item table, for names spread over the buckets and for names that all
// fall into one bucket. Both must grow linearly with the item count.
//
// usage: archive_open_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/kab.h"
#include "tests/support/kab_builder.h"

namespace {

// A name of the given bucket: "f<number>" and one last byte that lands the
// hash in it (a byte that would be NUL gets an 'x' before it).
std::string NameInBucket(uint64_t number, unsigned bucket) {
  std::string name = "f" + std::to_string(number);
  while (true) {
    unsigned h = kab_bucket(name.c_str());
    unsigned last = (bucket + 256 * 37 - h * 37 % 256) % 256;
    if (last != 0) return name + static_cast<char>(last);
    name += 'x';
  }
}

// Writes an archive of `count` one-byte items to a temporary file and
// returns its path. With `colliding`, every name is in bucket 7.
std::string MakeArchive(int64_t count, bool colliding) {
  std::string body;
  std::string entries;
  entries.reserve(static_cast<size_t>(count) * 24);
  for (int64_t i = 0; i < count; ++i) {
    std::string name =
        colliding ? NameInBucket(static_cast<uint64_t>(i), 7) : "dir/file" + std::to_string(i);
    entries += test_formats::IndexEntry(8, 1, 0644, name);
  }
  std::string path = "/tmp/archive_open_bench." + std::to_string(getpid()) + ".kab";
  if (!test_formats::WriteBytes(path, test_formats::AssembleArchive("x", entries))) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    exit(1);
  }
  return path;
}

void OpenArchive(benchmark::State& state, bool colliding) {
  std::string path = MakeArchive(state.range(0), colliding);
  for (auto _ : state) {
    KabArchive* archive = kab_open(path.c_str());
    if (!archive) {
      state.SkipWithError("the archive did not open");
      break;
    }
    benchmark::DoNotOptimize(archive);
    kab_close(archive);
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}

void BM_OpenSpread(benchmark::State& state) { OpenArchive(state, false); }
void BM_OpenOneBucket(benchmark::State& state) { OpenArchive(state, true); }

BENCHMARK(BM_OpenSpread)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Arg(1000001)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_OpenOneBucket)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Arg(1000001)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
