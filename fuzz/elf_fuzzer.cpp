// SPDX-License-Identifier: MIT
// The ELF reader, the relocation readers and the projection over a damaged
// or altered old file: whatever the input, they either refuse it or stay
// within its bytes, and the projection comes out the same twice.
//
// Input: the old file itself. The projection runs with an alignment made
// from the file's own length (the first half moved 16 bytes on) and with
// its own load segments as the new file's.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "zdelta/exe/elf_image.h"
#include "zdelta/exe/projection.h"
#include "zdelta/exe/relocations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> file(data, data + size);
  zdelta::exe::ElfImage image;
  if (!zdelta::exe::ReadElfImage(file, &image)) return 0;
  size_t seen = 0;
  zdelta::exe::ForEachRela(file, image, [&](const zdelta::exe::RelaEntry& e) {
    if (e.entry_offset + zdelta::exe::kRelaEntrySize > size) abort();
    ++seen;
  });
  zdelta::exe::ForEachRelrAddress(file, image, [&](uint64_t) { ++seen; });

  const std::vector<zdelta::exe::AlignedRun> runs = {{0, 16, size / 2},
                                                     {size / 2, size / 2, size - size / 2}};
  std::vector<unsigned char> first, second;
  if (!zdelta::exe::ProjectOldFile(file, runs, image.loads, zdelta::exe::kAllProjectionKinds,
                                   &first) ||
      !zdelta::exe::ProjectOldFile(file, runs, image.loads, zdelta::exe::kAllProjectionKinds,
                                   &second) ||
      first != second || first.size() != size) {
    abort();
  }
  return 0;
}
