// SPDX-License-Identifier: MIT
// Times ExtractFile on one large bzip2 item against `bzip2 -dc` of the same
// bytes, both writing to /dev/null, and prints the ratio. The data is real
// binaries from /usr/lib and /usr/bin, concatenated to at least 128 MiB.
//
// usage: archive_extract_bench [MEBIBYTES] [ROUNDS]
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/archive_extractor.h"
#include "archive/item_encoder.h"
#include "archive/kab.h"
#include "common/errors.h"
#include "common/raii.h"

namespace {

// These are globals because the nftw callback takes no user argument; AppendFile reads and updates
// them.
uint64_t g_wanted = 0;
uint64_t g_written = 0;
FILE* g_out = nullptr;

// Appends one regular file to the sample until it is large enough.
int AppendFile(const char* path, const struct stat* st, int type, FTW*) {
  // A nonzero return stops nftw, which then returns that value. Here 1 means the sample is
  // complete, and -1 from a failed write makes MakeSample fail.
  if (g_written >= g_wanted) return 1;
  // With FTW_PHYS, symbolic links are reported as FTW_SL and so are skipped. Files under 4096
  // bytes are skipped too.
  if (type != FTW_F || !S_ISREG(st->st_mode) || st->st_size < 4096) return 0;
  UniqueFile in(fopen(path, "rb"));
  if (!in) return 0;
  char buffer[1 << 16];
  while (g_written < g_wanted) {
    // Each read is capped at what is still wanted, so the sample ends exactly at `wanted` bytes.
    size_t n = fread(buffer, 1, std::min<uint64_t>(sizeof(buffer), g_wanted - g_written), in.get());
    if (n == 0) break;
    if (fwrite(buffer, 1, n, g_out) != n) return -1;
    g_written += n;
  }
  return 0;
}

bool MakeSample(const std::string& path, uint64_t wanted) {
  UniqueFile out(fopen(path.c_str(), "wb"));
  if (!out) return false;
  g_out = out.get();
  g_wanted = wanted;
  for (const char* root : {"/usr/lib", "/usr/bin", "/usr/share"}) {
    if (g_written >= wanted) break;
    if (nftw(root, AppendFile, 32, FTW_PHYS) < 0) return false;
  }
  // Checking fclose makes a failed final write count. release() stops UniqueFile from closing the
  // stream a second time.
  return g_written >= wanted && fclose(out.release()) == 0;
}

// Wall-clock time and CPU time (user + system) of one run; the CPU time is
// the steadier figure on a shared machine.
struct Timing {
  double wall = -1;
  double cpu = -1;
};

// RUSAGE_CHILDREN counts only children that have been waited for, which system() does.
double CpuSeconds(int who) {
  rusage usage = {};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <typename Run>
Timing Measure(int who, Run run) {
  double cpu_start = CpuSeconds(who);
  auto start = std::chrono::steady_clock::now();
  // A failed run returns the default Timing, whose -1 values the caller tests for.
  if (!run()) return {};
  Timing timing;
  timing.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // rusage totals are cumulative, so the run's CPU time is the difference between the readings.
  timing.cpu = CpuSeconds(who) - cpu_start;
  return timing;
}

Timing TimeExtractor(const std::string& archive) {
  return Measure(RUSAGE_SELF, [&] {
    // Constructing and opening the extractor happen inside the timing, so opening the archive is
    // counted against ExtractFile.
    ArchiveExtractor extractor;
    return extractor.OpenArchive(archive.c_str()) == OK &&
           extractor.ExtractFile("sample", "/dev/null") == OK;
  });
}

Timing TimeBzip2Program(const std::string& compressed) {
  std::string command = "bzip2 -dc '" + compressed + "' > /dev/null";
  // The CPU figure covers both the shell and bzip2, since both are waited-for children.
  return Measure(RUSAGE_CHILDREN, [&] { return system(command.c_str()) == 0; });
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mebibytes = argc > 1 ? strtoull(argv[1], nullptr, 10) : 128;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  const char* base = getenv("TMPDIR");
  // mkdtemp rewrites the XXXXXX in place, which is why it gets dir.data().
  std::string dir = std::string(base && *base ? base : "/tmp") + "/kab-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  std::string sample = dir + "/sample";
  std::string compressed = dir + "/sample.bz2";
  std::string archive = dir + "/bench.kab";

  int status = 1;
  // The shift converts MiB to bytes; for example, 128 becomes 134217728.
  if (!MakeSample(sample, mebibytes << 20)) {
    fprintf(stderr, "cannot gather %llu MiB of sample data\n",
            static_cast<unsigned long long>(mebibytes));
  } else if (compress_file(sample.c_str(), compressed.c_str(), ItemCodec::kBzip2) != 0) {
    fprintf(stderr, "cannot compress the sample\n");
  } else {
    KabBuildItem item = {"sample", compressed.c_str(), 0644};
    ProductInfo info = {const_cast<char*>("release"), const_cast<char*>("1")};
    if (kab_build_items(archive.c_str(), 1, &item, &info) != 0) {
      fprintf(stderr, "cannot build the archive\n");
    } else {
      struct stat st;
      stat(compressed.c_str(), &st);
      printf("sample: %llu bytes, compressed %lld bytes\n",
             static_cast<unsigned long long>(g_written), static_cast<long long>(st.st_size));
      // The best values start huge so that the first round replaces them.
      Timing best_ours = {1e30, 1e30};
      Timing best_bzip2 = {1e30, 1e30};
      status = 0;
      for (int round = 0; round < rounds; ++round) {
        Timing ours = TimeExtractor(archive);
        Timing program = TimeBzip2Program(compressed);
        if (ours.wall < 0 || program.wall < 0) {
          fprintf(stderr, "a run failed\n");
          status = 1;
          break;
        }
        printf("round %d: ExtractFile %.3f s (cpu %.3f s), bzip2 -dc %.3f s (cpu %.3f s)\n",
               round + 1, ours.wall, ours.cpu, program.wall, program.cpu);
        // Best wall time and best CPU time are kept separately and may come from different rounds.
        best_ours = {std::min(best_ours.wall, ours.wall), std::min(best_ours.cpu, ours.cpu)};
        best_bzip2 = {std::min(best_bzip2.wall, program.wall),
                      std::min(best_bzip2.cpu, program.cpu)};
      }
      if (status == 0) {
        // Throughput is in decimal megabytes, while the requested size is in MiB.
        double mb = static_cast<double>(g_written) / 1e6;
        printf("best: ExtractFile %.3f s (%.1f MB/s), bzip2 -dc %.3f s (%.1f MB/s)\n",
               best_ours.wall, mb / best_ours.wall, best_bzip2.wall, mb / best_bzip2.wall);
        printf("ratio ExtractFile / bzip2 -dc: wall %.3f, cpu %.3f (target: at most 1.05)\n",
               best_ours.wall / best_bzip2.wall, best_ours.cpu / best_bzip2.cpu);
      }
    }
  }
  // These unlinks run on every path after mkdtemp succeeds; a file that was never made simply
  // fails to unlink.
  unlink(sample.c_str());
  unlink(compressed.c_str());
  unlink(archive.c_str());
  rmdir(dir.c_str());
  return status;
}
