// SPDX-License-Identifier: MIT
// Peak memory and time of applying a patch to a large file, the way the
// patch action does it: the old file's length and CRC checked, then the new
// file written from the patch. Two ways side by side, each in its own child
// process so that its peak resident size (from wait4) is its own:
//   whole     - the old file and the patch body read into memory
//               (apply_patch), as the updater did before
//   streamed  - both read through pread, the output written as it is made
//               (crc32_bzip2_file and apply_patch_fd), as the updater does
// The pair is synthetic and made on disk: a pseudo-random old file and a
// patch of 64 KiB runs with 256 inserted bytes each. Best time of several
// interleaved rounds; the peak is the largest seen.
//
// With --exe, the same two ways for a ZDELTX10 patch (apply_exe_patch and
// apply_exe_patch_fd), made by the generator from a program of that size
// made of calls, with 48 bytes inserted in the middle: every call after
// them moved, so half of all calls change, the worst case for the applier's
// table of changed references (16 bytes each).
//
// usage: patch_memory_bench [directory [size-MiB [--keep | --exe]]]
//        (default: $TMPDIR or /tmp, 200; --keep leaves the old file, the
//        patch and the new file in the directory, to try other appliers)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/raii.h"
#include "tests/support/elf_builder.h"
#include "zdelta/apply.h"
#include "zdelta/crc32.h"
#include "zdelta/exe/exe_patch.h"
#include "zdelta/exe/exe_write.h"
#include "zdelta/output_writer.h"
#include "zdelta/plan.h"
#include "zdelta/write.h"
#include "zdelta/zdelta10.h"

namespace {

constexpr uint32_t kRun = 64 << 10;  // output bytes per triple
constexpr uint32_t kInserted = 256;  // of which come from the extra block
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "patch_memory_bench: %s\n", what);
  exit(1);
}

void WriteAll(OutputWriter* out, const std::vector<unsigned char>& bytes) {
  if (out->Append(bytes.data(), bytes.size()) != OK) Fail("cannot write the inputs");
}

// Writes the old file and the patch (both of `size` bytes of output) piece
// by piece, so that making them takes little memory too.
void MakePair(const std::string& old_path, const std::string& patch_path, uint32_t size) {
  const uint32_t triples = size / kRun;
  PatchHeader header{};
  header.source_length = triples * kRun;
  header.new_length = triples * kRun;
  header.control_length = triples * static_cast<uint32_t>(kControlTripleSize);
  header.diff_length = triples * (kRun - kInserted);
  header.extra_length = triples * kInserted;

  UniqueFd old_fd(open(old_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  if (!old_fd) Fail("cannot create the old file");
  OutputWriter old_out(old_fd.get());
  std::vector<unsigned char> piece(kRun);
  uint32_t x = 1;
  for (uint32_t t = 0; t < triples; ++t) {
    for (unsigned char& c : piece) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<unsigned char>(x >> 24);
    }
    header.source_crc32 = crc32_bzip2_update(header.source_crc32, piece.data(), piece.size());
    WriteAll(&old_out, piece);
  }
  if (old_out.Flush() != OK) Fail("cannot write the old file");

  UniqueFd patch_fd(open(patch_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (!patch_fd) Fail("cannot create the patch");
  OutputWriter out(patch_fd.get());
  std::vector<unsigned char> bytes(kPatchHeaderSize);
  encode_patch_header(header, bytes.data());
  WriteAll(&out, bytes);
  bytes.assign(kControlTripleSize, 0);
  for (uint32_t t = 0; t < triples; ++t) {
    encode_control_triple({kRun - kInserted, kInserted, static_cast<int32_t>(kInserted)},
                          bytes.data());
    WriteAll(&out, bytes);
  }
  // Mostly zero diff bytes, as a real patch of a slightly changed file has.
  bytes.assign(kRun - kInserted, 0);
  for (size_t i = 0; i < bytes.size(); i += 61) bytes[i] = static_cast<unsigned char>(i);
  for (uint32_t t = 0; t < triples; ++t) WriteAll(&out, bytes);
  for (uint32_t t = 0; t < triples; ++t) {
    bytes.assign(kInserted, static_cast<unsigned char>('A' + t % 26));
    WriteAll(&out, bytes);
  }
  if (out.Flush() != OK) Fail("cannot write the patch");
}

// The program pair of about `size` bytes and its ZDELTX10 patch, made by
// the generator, and its ZDELTA10 patch at `plain_path`; the new file's
// CRC-32.
uint32_t MakeExePair(const std::string& old_path, const std::string& patch_path,
                     const std::string& plain_path, uint32_t size) {
  constexpr size_t kCallSize = 5;
  const std::vector<unsigned char> old_data = elf_fixture::ProgramOfCalls(size / kCallSize, 0);
  const std::vector<unsigned char> new_data = elf_fixture::ProgramOfCalls(size / kCallSize, 48);
  zdelta::DeltaPlan plan;
  zdelta::exe::ElfImage new_image;
  zdelta::exe::ExeProjection projection;
  if (!zdelta::PlanDelta(old_data, new_data, &plan) ||
      !zdelta::exe::ReadElfImage(new_data, &new_image) ||
      !zdelta::exe::MakeExeProjection(old_data, new_data, plan, new_image, &projection)) {
    Fail("cannot make the ZDELTX10 patch");
  }
  UniqueFd patch_fd(open(patch_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  UniqueFd old_fd(open(old_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (!patch_fd || !old_fd) Fail("cannot create the inputs");
  OutputWriter patch_out(patch_fd.get()), old_out(old_fd.get());
  WriteAll(&old_out, old_data);
  if (!zdelta::exe::WriteExePatch(new_data, plan, projection,
                                  [&patch_out](const unsigned char* bytes, size_t count) {
                                    return patch_out.Append(bytes, count) == OK;
                                  }) ||
      patch_out.Flush() != OK || old_out.Flush() != OK) {
    Fail("cannot write the inputs");
  }
  UniqueFd plain_fd(open(plain_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (!plain_fd) Fail("cannot create the inputs");
  OutputWriter plain_out(plain_fd.get());
  if (!zdelta::WritePatch(old_data, new_data, plan,
                          [&plain_out](const unsigned char* bytes, size_t count) {
                            return plain_out.Append(bytes, count) == OK;
                          }) ||
      plain_out.Flush() != OK) {
    Fail("cannot write the inputs");
  }
  return crc32_bzip2(new_data.data(), new_data.size());
}

// What the patch action did before: the old file read whole and checked,
// the patch body read whole, the output through a stdio stream.
int ApplyWhole(const char* old_path, const char* patch_path, const char* new_path) {
  UniqueFile patch(fopen(patch_path, "rb"));
  UniqueFile old_file(fopen(old_path, "rb"));
  PatchHeader header;
  if (!patch || !old_file || read_patch_header(patch.get(), &header) != OK) return 2;
  std::vector<unsigned char> source(header.source_length);
  if (fread(source.data(), 1, source.size(), old_file.get()) != source.size()) return 3;
  if (crc32_bzip2(source.data(), source.size()) != header.source_crc32) return 4;
  UniqueFile out(fopen(new_path, "wb"));
  if (!out || apply_patch(&header, patch.get(), source.data(), out.get()) != OK) return 5;
  return fclose(out.release()) == 0 ? 0 : 6;
}

// What it does now: descriptors only.
int ApplyStreamed(const char* old_path, const char* patch_path, const char* new_path) {
  UniqueFd patch(open(patch_path, O_RDONLY));
  UniqueFd old_fd(open(old_path, O_RDONLY));
  unsigned char bytes[kPatchHeaderSize];
  struct stat status;
  PatchHeader header;
  if (!patch || !old_fd || fstat(patch.get(), &status) != 0 ||
      pread(patch.get(), bytes, sizeof bytes, 0) != sizeof bytes ||
      parse_patch_header(bytes, static_cast<uint64_t>(status.st_size), &header) != OK) {
    return 2;
  }
  uint32_t crc = 0;
  if (crc32_bzip2_file(old_fd.get(), header.source_length, &crc) != OK) return 3;
  if (crc != header.source_crc32) return 4;
  UniqueFd out(open(new_path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (!out || apply_patch_fd(header, patch.get(), old_fd.get(), out.get()) != OK) return 5;
  return close(out.release()) == 0 ? 0 : 6;
}

// The ZDELTX10 patch with the old file in memory (apply_exe_patch).
int ApplyExeWhole(const char* old_path, const char* patch_path, const char* new_path) {
  UniqueFile patch(fopen(patch_path, "rb"));
  UniqueFile old_file(fopen(old_path, "rb"));
  ExePatchHeader header;
  if (!patch || !old_file || read_exe_patch_header(patch.get(), &header) != OK) return 2;
  std::vector<unsigned char> source(header.base.source_length);
  if (fread(source.data(), 1, source.size(), old_file.get()) != source.size()) return 3;
  if (crc32_bzip2(source.data(), source.size()) != header.base.source_crc32) return 4;
  UniqueFile out(fopen(new_path, "wb"));
  if (!out || apply_exe_patch(header, patch.get(), source.data(), out.get()) != OK) return 5;
  return fclose(out.release()) == 0 ? 0 : 6;
}

// The ZDELTX10 patch through descriptors (apply_exe_patch_fd).
int ApplyExeStreamed(const char* old_path, const char* patch_path, const char* new_path) {
  UniqueFd patch(open(patch_path, O_RDONLY));
  UniqueFd old_fd(open(old_path, O_RDONLY));
  ExePatchHeader header;
  if (!patch || !old_fd || read_exe_patch_header_fd(patch.get(), &header) != OK) return 2;
  uint32_t crc = 0;
  if (crc32_bzip2_file(old_fd.get(), header.base.source_length, &crc) != OK) return 3;
  if (crc != header.base.source_crc32) return 4;
  UniqueFd out(open(new_path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (!out || apply_exe_patch_fd(header, patch.get(), old_fd.get(), out.get()) != OK) return 5;
  return close(out.release()) == 0 ? 0 : 6;
}

struct Result {
  double seconds = 1e9;
  long peak_kib = 0;
};

void RunInChild(int (*apply)(const char*, const char*, const char*), const std::string& old_path,
                const std::string& patch_path, const std::string& new_path, Result* result) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) _exit(apply(old_path.c_str(), patch_path.c_str(), new_path.c_str()));
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) Fail("wait4 failed");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("an apply failed");
  result->seconds = std::min(result->seconds, seconds);
  result->peak_kib = std::max(result->peak_kib, usage.ru_maxrss);
}

uint32_t CrcOfFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY));
  struct stat status;
  uint32_t crc = 0;
  if (!fd || fstat(fd.get(), &status) != 0 ||
      crc32_bzip2_file(fd.get(), static_cast<uint64_t>(status.st_size), &crc) != OK) {
    Fail("cannot read an output");
  }
  return crc;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  const std::string dir = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  const long mib = argc > 2 ? strtol(argv[2], nullptr, 10) : 200;
  if (mib < 1 || mib > 4000) Fail("size must be 1 to 4000 MiB");
  const std::string stem = dir + "/patch_memory_bench." + std::to_string(getpid());
  const std::string old_path = stem + ".old", patch_path = stem + ".patch",
                    new_path = stem + ".new", plain_path = stem + ".zdelta10";
  const bool exe = argc > 3 && std::string(argv[3]) == "--exe";
  // The pair is made before any child is forked, and its memory freed:
  // a child's peak counts the pages it shares with this process.
  uint32_t expected_crc = 0;
  if (exe)
    expected_crc = MakeExePair(old_path, patch_path, plain_path, static_cast<uint32_t>(mib) << 20);
  else
    MakePair(old_path, patch_path, static_cast<uint32_t>(mib) << 20);

  Result whole, streamed, plain;
  uint32_t whole_crc = 0, streamed_crc = 0;
  for (int round = 0; round < kRounds; ++round) {
    RunInChild(exe ? ApplyExeWhole : ApplyWhole, old_path, patch_path, new_path, &whole);
    whole_crc = CrcOfFile(new_path);
    RunInChild(exe ? ApplyExeStreamed : ApplyStreamed, old_path, patch_path, new_path, &streamed);
    streamed_crc = CrcOfFile(new_path);
    if (exe) {
      RunInChild(ApplyStreamed, old_path, plain_path, new_path, &plain);
      if (CrcOfFile(new_path) != expected_crc) Fail("the ZDELTA10 patch made another file");
    }
  }
  if (exe && whole_crc != expected_crc) Fail("the patch did not make the new program");
  unlink(plain_path.c_str());
  const bool keep = argc > 3 && std::string(argv[3]) == "--keep";
  if (keep) {
    printf("kept %s, %s and %s\n", old_path.c_str(), patch_path.c_str(), new_path.c_str());
  } else {
    for (const std::string& path : {old_path, patch_path, new_path}) unlink(path.c_str());
  }
  if (whole_crc != streamed_crc) Fail("the two ways made different files");

  printf("%s: %ld MiB old, %ld MiB new; best time of %d, largest peak\n",
         exe ? "ZDELTX10 of a program of calls" : "ZDELTA10 of a random file", mib, mib, kRounds);
  printf("%-10s %10s %12s\n", "", "time (s)", "peak (MiB)");
  printf("%-10s %10.2f %12.1f\n", "whole", whole.seconds, whole.peak_kib / 1024.0);
  printf("%-10s %10.2f %12.1f\n", "streamed", streamed.seconds, streamed.peak_kib / 1024.0);
  if (exe) {
    printf("%-10s %10.2f %12.1f  (the ZDELTA10 patch of the same pair, streamed)\n", "zdelta10",
           plain.seconds, plain.peak_kib / 1024.0);
  }
  return 0;
}
