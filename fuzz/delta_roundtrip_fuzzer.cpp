// SPDX-License-Identifier: MIT
// Delta generator round trip: the input is split into an old and a new
// file, the generator makes a patch from one to the other, and the applier
// must rebuild the new file from the old one and the patch exactly. Any
// difference, or a patch the applier refuses, is a crash.
//
// Input: one byte of flags (bit 0: plan with every scan setting the planner
// knows, as the tools do for small files, and check each plan; bit 1: wrap
// both files as the code of small x86-64 ELF files, and also make and apply
// the ZDELTX10 form), two bytes (little-endian) that pick where the old file
// ends, then the bytes of both files. Compressing the patch is the item codecs' business and not
// done here, so that the target links the patch library alone.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/errors.h"
#include "tests/support/elf_builder.h"
#include "zdelta/apply.h"
#include "zdelta/crc32.h"
#include "zdelta/exe/exe_patch.h"
#include "zdelta/exe/exe_write.h"
#include "zdelta/plan.h"
#include "zdelta/write.h"
#include "zdelta/zdelta10.h"

namespace {

constexpr size_t kPrefixSize = 3;

// Applies `patch` to `old_data` through the in-memory interface; the output
// goes to `rebuilt`.
int ApplyInMemory(std::span<const unsigned char> patch, std::span<const unsigned char> old_data,
                  std::vector<unsigned char>* rebuilt) {
  if (patch.size() < kPatchHeaderSize) return ERR_PATCH_FORMAT;
  PatchHeader header;
  ExePatchHeader exe_header;
  const bool exe_form = is_exe_patch_tag(patch.data());
  int rv = exe_form ? parse_exe_patch_header(patch.data(), patch.size(), patch.size(), &exe_header)
                    : parse_patch_header(patch.data(), patch.size(), &header);
  if (rv != OK) return rv;
  if (exe_form) header = exe_header.base;
  if (header.source_length != old_data.size() ||
      header.source_crc32 != crc32_bzip2(old_data.data(), old_data.size())) {
    return ERR_CRC_MISMATCH;
  }
  char* buffer = nullptr;
  size_t length = 0;
  FILE* output = open_memstream(&buffer, &length);
  if (!output) abort();
  rv = exe_form
           ? apply_exe_patch_body(exe_header, patch.data() + exe_patch_header_size(exe_header),
                                  old_data.data(), output)
           : apply_patch_body(header, patch.data() + kPatchHeaderSize, old_data.data(), output);
  fclose(output);
  rebuilt->assign(buffer, buffer + length);
  free(buffer);
  if (rv == OK && header.new_length != rebuilt->size()) return ERR_PATCH_FORMAT;
  return rv;
}

// The ZDELTX10 form of an ELF pair, made whether or not it is the smaller,
// must rebuild the new file too, with its diff block plain and run-coded.
void CheckExeForm(std::span<const unsigned char> old_data, std::span<const unsigned char> new_data,
                  const zdelta::DeltaPlan& plan) {
  zdelta::exe::ElfImage new_image;
  zdelta::exe::ExeProjection projection;
  if (!zdelta::exe::ReadElfImage(new_data, &new_image) ||
      !zdelta::exe::MakeExeProjection(old_data, new_data, plan, new_image, &projection)) {
    fprintf(stderr, "no ZDELTX10 form for two x86-64 ELF files\n");
    abort();
  }
  for (bool runs : {false, true}) {
    if (runs && !zdelta::exe::UseDiffRuns(new_data, plan, &projection)) {
      fprintf(stderr, "no run-coded diff block for a small pair\n");
      abort();
    }
    std::vector<unsigned char> patch, rebuilt;
    const bool written = zdelta::exe::WriteExePatch(new_data, plan, projection,
                                                    [&](const unsigned char* d, size_t n) {
                                                      patch.insert(patch.end(), d, d + n);
                                                      return true;
                                                    });
    const int rv = written ? ApplyInMemory(patch, old_data, &rebuilt) : ERR_PATCH_FORMAT;
    if (rv != OK || !std::ranges::equal(rebuilt, new_data)) {
      fprintf(stderr, "the ZDELTX10 form (diff block %s) did not rebuild the new file (code %d)\n",
              runs ? "run-coded" : "plain", rv);
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefixSize) return 0;
  const bool all_settings = data[0] & 1;
  const size_t rest = size - kPrefixSize;
  const size_t split = (data[1] | size_t{data[2]} << 8) % (rest + 1);
  std::span<const unsigned char> old_data(data + kPrefixSize, split);
  std::span<const unsigned char> new_data(data + kPrefixSize + split, rest - split);
  std::vector<unsigned char> old_elf, new_elf;
  if (data[0] & 2) {
    old_elf = elf_fixture::MakeElf({old_data.begin(), old_data.end()}, {1, 2, 3});
    new_elf = elf_fixture::MakeElf({new_data.begin(), new_data.end()}, {1, 2, 3});
    old_data = old_elf;
    new_data = new_elf;
  }

  std::vector<zdelta::DeltaPlan> plans(1);
  const bool planned = all_settings ? zdelta::PlanDeltaVariants(old_data, new_data, &plans)
                                    : zdelta::PlanDelta(old_data, new_data, &plans.front());
  if (!planned) {
    fprintf(stderr, "the planner ran out of memory on a small input\n");
    abort();
  }
  for (const zdelta::DeltaPlan& plan : plans) {
    std::vector<unsigned char> patch;
    const bool written = zdelta::WritePatch(old_data, new_data, plan,
                                            [&patch](const unsigned char* bytes, size_t n) {
                                              patch.insert(patch.end(), bytes, bytes + n);
                                              return true;
                                            });
    if (!written) {
      fprintf(stderr, "the writer refused a small input\n");
      abort();
    }
    std::vector<unsigned char> rebuilt;
    const int rv = ApplyInMemory(patch, old_data, &rebuilt);
    if (rv != OK) {
      fprintf(stderr, "the applier refused the generated patch (code %d)\n", rv);
      abort();
    }
    if (!std::ranges::equal(rebuilt, new_data)) {
      fprintf(stderr, "the patch rebuilt %zu bytes that differ from the new %zu bytes\n",
              rebuilt.size(), new_data.size());
      abort();
    }
    if (data[0] & 2) CheckExeForm(old_data, new_data, plan);
  }
  return 0;
}
