// SPDX-License-Identifier: MIT
// Patch application speed against a plain copy: turns a 100 MiB source into
// a 100 MiB result and prints the output rate of apply_patch (from the patch
// file), of apply_patch_body (patch already in memory), of apply_patch_fd
// (patch and source read from their files as needed) and of memcpy plus
// one fwrite of the same 100 MiB, all into the same output file in the same
// run. Best of several interleaved rounds each.
//
// usage: patch_bench [output-path]   (default: a file in $TMPDIR or /tmp)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/raii.h"
#include "tests/support/zdelta_builder.h"
#include "zdelta/apply.h"
#include "zdelta/zdelta10.h"

namespace {

using test_formats::MakePatch;
using test_formats::Triple;

constexpr size_t kSize = 100u << 20;
constexpr uint32_t kRun = 64 << 10;  // output bytes per triple
constexpr uint32_t kInserted = 256;  // of which come from the extra block
constexpr int kRounds = 7;

using Clock = std::chrono::steady_clock;

std::string TempPath(const char* name) {
  const char* base = getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

// A patch shaped like a real one: long runs of mostly-zero diff bytes with
// short inserts between them, the source skipped past each insert.
std::string MakeBenchPatch(const std::string& source) {
  std::vector<Triple> triples;
  std::string diff, extra;
  diff.reserve(kSize);
  for (size_t done = 0; done < kSize; done += kRun) {
    triples.push_back({kRun - kInserted, kInserted, static_cast<int32_t>(kInserted)});
    size_t at = diff.size();
    diff.append(kRun - kInserted, '\0');
    for (size_t i = at; i < diff.size(); i += 61) diff[i] = static_cast<char>(i);
    extra.append(kInserted, static_cast<char>('A' + done / kRun % 26));
  }
  return MakePatch(triples, diff, extra, static_cast<uint32_t>(source.size()));
}

bool Check(bool ok) {
  if (!ok) {
    fprintf(stderr, "patch_bench: a run failed\n");
    exit(1);
  }
  return ok;
}

// Seconds of one run.
template <typename F>
double Time(F run) {
  auto start = Clock::now();
  Check(run());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double MBps(double seconds) { return kSize / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
  const std::string out_path = argc > 1 ? argv[1] : TempPath("patch_bench.out");
  const std::string patch_path = TempPath("patch_bench.patch");
  const std::string source_path = TempPath("patch_bench.source");

  std::string source(kSize, '\0');
  uint32_t x = 1;
  for (char& c : source) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  const std::string patch = MakeBenchPatch(source);
  {
    UniqueFile f(fopen(patch_path.c_str(), "wb"));
    if (!f || fwrite(patch.data(), 1, patch.size(), f.get()) != patch.size()) return 1;
    UniqueFile s(fopen(source_path.c_str(), "wb"));
    if (!s || fwrite(source.data(), 1, source.size(), s.get()) != source.size()) return 1;
  }
  const auto* src = reinterpret_cast<const unsigned char*>(source.data());
  const auto* patch_bytes = reinterpret_cast<const unsigned char*>(patch.data());
  std::vector<unsigned char> copy(kSize, 1);

  auto from_file = [&] {
    UniqueFile p(fopen(patch_path.c_str(), "rb"));
    UniqueFile out(fopen(out_path.c_str(), "wb"));
    PatchHeader header;
    return p && out && read_patch_header(p.get(), &header) == OK &&
           apply_patch(&header, p.get(), src, out.get()) == OK && fclose(out.release()) == 0;
  };
  auto from_memory = [&] {
    UniqueFile out(fopen(out_path.c_str(), "wb"));
    PatchHeader header;
    return out && parse_patch_header(patch_bytes, patch.size(), &header) == OK &&
           apply_patch_body(header, patch_bytes + kPatchHeaderSize, src, out.get()) == OK &&
           fclose(out.release()) == 0;
  };
  auto streamed = [&] {
    UniqueFd p(open(patch_path.c_str(), O_RDONLY));
    UniqueFd s(open(source_path.c_str(), O_RDONLY));
    UniqueFd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    PatchHeader header;
    return p && s && out && parse_patch_header(patch_bytes, patch.size(), &header) == OK &&
           apply_patch_fd(header, p.get(), s.get(), out.get()) == OK && close(out.release()) == 0;
  };
  auto plain_copy = [&] {
    UniqueFile out(fopen(out_path.c_str(), "wb"));
    memcpy(copy.data(), src, kSize);
    return out && fwrite(copy.data(), 1, kSize, out.get()) == kSize && fclose(out.release()) == 0;
  };

  // Rounds interleave the three, so that a busy moment of the machine does
  // not fall on one of them only.
  double copy_s = 1e9, file_s = 1e9, memory_s = 1e9, streamed_s = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    copy_s = std::min(copy_s, Time(plain_copy));
    file_s = std::min(file_s, Time(from_file));
    memory_s = std::min(memory_s, Time(from_memory));
    streamed_s = std::min(streamed_s, Time(streamed));
  }
  unlink(patch_path.c_str());
  unlink(source_path.c_str());
  if (argc <= 1) unlink(out_path.c_str());

  printf("output: %zu MiB, %zu triples, best of %d\n", kSize >> 20, kSize / kRun, kRounds);
  printf("memcpy + write           %8.0f MB/s\n", MBps(copy_s));
  printf("apply_patch (file)       %8.0f MB/s  %.2fx the copy time\n", MBps(file_s),
         file_s / copy_s);
  printf("apply_patch_body (memory)%8.0f MB/s  %.2fx the copy time\n", MBps(memory_s),
         memory_s / copy_s);
  printf("apply_patch_fd (streamed)%8.0f MB/s  %.2fx the copy time\n", MBps(streamed_s),
         streamed_s / copy_s);
  return 0;
}
