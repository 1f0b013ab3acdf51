// SPDX-License-Identifier: MIT
// Patch applier: reads the input as a ZDELTA10 patch and applies it to a
// fixed source, as the patch action does once the source checks passed,
// with both appliers: the streamed one must give the in-memory one's result
// and bytes. A ZDELTX10 patch (told by its tag) is applied to a small x86-64
// program, so that its alignment and segments reach the projection, with
// both appliers of that form compared the same way.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "tests/support/elf_builder.h"
#include "zdelta/apply.h"
#include "zdelta/exe/exe_patch.h"
#include "zdelta/zdelta10.h"

namespace {

constexpr uint32_t kSourceSize = 4096;

// A source with a little structure, so that diff bytes meet varied values.
const unsigned char* FixedSource() {
  static unsigned char source[kSourceSize];
  static bool filled = false;
  if (!filled) {
    for (uint32_t i = 0; i < kSourceSize; ++i)
      source[i] = static_cast<unsigned char>(i * 7 + i / 256);
    filled = true;
  }
  return source;
}

// The program, zero-filled to kSourceSize bytes.
const unsigned char* ProgramSource() {
  static unsigned char source[kSourceSize];
  static bool filled = false;
  if (!filled) {
    const std::vector<unsigned char> program = elf_fixture::ProgramOfCalls(200, 0);
    memcpy(source, program.data(), std::min<size_t>(program.size(), kSourceSize));
    filled = true;
  }
  return source;
}

UniqueFd MemoryFd(const char* name) { return UniqueFd(memfd_create(name, MFD_CLOEXEC)); }

std::string Contents(int fd) {
  std::string bytes;
  char buffer[4096];
  ssize_t got;
  for (off_t at = 0; (got = pread(fd, buffer, sizeof buffer, at)) > 0; at += got) {
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// Applies the patch in `input` to `source` with both appliers of its form
// and traps when their results or bytes differ.
template <typename Header, typename Whole, typename Streamed>
void CompareAppliers(const fuzzing::MemoryFile& input, FILE* patch, const Header& header,
                     uint32_t source_length, const unsigned char* source_bytes, Whole whole,
                     Streamed streamed) {
  UniqueFd whole_out = MemoryFd("whole");
  UniqueFd streamed_out = MemoryFd("streamed");
  UniqueFd source = MemoryFd("source");
  UniqueFd patch_fd(open(input.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!whole_out || !streamed_out || !source || !patch_fd ||
      write(source.get(), source_bytes, source_length) != static_cast<ssize_t>(source_length)) {
    return;
  }
  int whole_rv;
  {
    UniqueFile sink(fdopen(dup(whole_out.get()), "wb"));
    if (!sink) return;
    whole_rv = whole(header, patch, source_bytes, sink.get());
  }
  int streamed_rv = streamed(header, patch_fd.get(), source.get(), streamed_out.get());
  if (streamed_rv != whole_rv || Contents(streamed_out.get()) != Contents(whole_out.get())) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::MemoryFile input(data, size);
  UniqueFile patch = input.OpenStream();
  if (!patch) return 0;
  if (size >= 8 && is_exe_patch_tag(data)) {
    ExePatchHeader exe_header;
    if (read_exe_patch_header(patch.get(), &exe_header) != 0) return 0;
    if (exe_header.base.source_length > kSourceSize) return 0;
    CompareAppliers(input, patch.get(), exe_header, exe_header.base.source_length, ProgramSource(),
                    apply_exe_patch, apply_exe_patch_fd);
    return 0;
  }
  PatchHeader header;
  if (read_patch_header(patch.get(), &header) != 0) return 0;
  // The patch action only applies a patch to a source of exactly
  // source_length bytes; larger sources are not worth the memory here.
  if (header.source_length > kSourceSize) return 0;
  CompareAppliers(
      input, patch.get(), header, header.source_length, FixedSource(),
      [](const PatchHeader& h, FILE* p, const unsigned char* s, FILE* out) {
        return apply_patch(&h, p, s, out);
      },
      apply_patch_fd);
  return 0;
}
