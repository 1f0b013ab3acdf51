// SPDX-License-Identifier: MIT
// Delta generator round trip: the input is split into an old and a new
// file, the generator makes a patch from one to the other, and the applier
// must rebuild the new file from the old one and the patch exactly. Any
// difference, or a patch the applier refuses, is a crash.
//
// Input: one byte of flags (bit 0: plan with every scan setting the planner
// knows, as the tools do for small files, and check each plan), two bytes
// (little-endian) that pick where the old file ends, then the bytes of both
// files. Compressing the patch is the item codecs' business and not done
// here, so that the target links the patch library alone.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/errors.h"
#include "zdelta/apply.h"
#include "zdelta/crc32.h"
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
  int rv = parse_patch_header(patch.data(), patch.size(), &header);
  if (rv != OK) return rv;
  if (header.source_length != old_data.size() ||
      header.source_crc32 != crc32_bzip2(old_data.data(), old_data.size())) {
    return ERR_CRC_MISMATCH;
  }
  char* buffer = nullptr;
  size_t length = 0;
  FILE* output = open_memstream(&buffer, &length);
  if (!output) abort();
  rv = apply_patch_body(header, patch.data() + kPatchHeaderSize, old_data.data(), output);
  fclose(output);
  rebuilt->assign(buffer, buffer + length);
  free(buffer);
  if (rv == OK && header.new_length != rebuilt->size()) return ERR_PATCH_FORMAT;
  return rv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefixSize) return 0;
  const bool all_settings = data[0] & 1;
  const size_t rest = size - kPrefixSize;
  const size_t split = (data[1] | size_t{data[2]} << 8) % (rest + 1);
  const std::span<const unsigned char> old_data(data + kPrefixSize, split);
  const std::span<const unsigned char> new_data(data + kPrefixSize + split, rest - split);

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
  }
  return 0;
}
