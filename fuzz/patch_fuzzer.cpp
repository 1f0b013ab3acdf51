// SPDX-License-Identifier: MIT
// Patch applier: reads the input as a ZDELTA10 patch and applies it to a
// fixed source, as the patch action does once the source checks passed.
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "zdelta/apply.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::MemoryFile input(data, size);
  UniqueFile patch = input.OpenStream();
  if (!patch) return 0;
  PatchHeader header;
  if (read_patch_header(patch.get(), &header) != 0) return 0;
  // The patch action only applies a patch to a source of exactly
  // source_length bytes; larger sources are not worth the memory here.
  if (header.source_length > kSourceSize) return 0;
  UniqueFile sink = fuzzing::OpenNullStream();
  apply_patch(&header, patch.get(), FixedSource(), sink.get());
  return 0;
}
