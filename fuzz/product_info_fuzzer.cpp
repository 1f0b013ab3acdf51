// SPDX-License-Identifier: MIT
// Product-information reader: the header walk, the product information
// block, and the updater's channel and version check on the input taken as
// an archive.
#include <cstdint>

#include "archive/archive_extractor.h"
#include "archive/kab_read.h"
#include "fuzz/fuzz_input.h"
#include "updater/driver/checked_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::MemoryFile input(data, size);
  if (input.path().empty()) return 0;
  const char* path = input.path().c_str();

  int has_signature_block = 0;
  int has_additional_blocks = 0;
  uint32_t signature_count = 0;
  uint32_t additional_blocks_offset = 0;
  uint32_t additional_block_count = 0;
  get_kab_file_info(path, &has_signature_block, &signature_count, &has_additional_blocks,
                    &additional_blocks_offset, &additional_block_count);
  get_kab_file_info(path, &has_signature_block, nullptr, &has_additional_blocks, nullptr, nullptr);

  ProductInfo info = {};
  if (read_product_info_block(path, &info) == 0) free_product_info(&info);

  if (KabArchive* archive = kab_open(path)) {
    ProductInfo loaded = {};
    if (kab_load_product_info(archive, &loaded) == 0) free_product_info(&loaded);
    kab_close(archive);
  }

  // One for the whole run, as the updater keeps one.
  static ArchiveExtractor extractor;
  if (extractor.OpenArchive(path) == 0) {
    // Only crashes count here; the results are discarded.
    (void)CheckArchiveProduct(&extractor, "beta, release,nightly", "1.0");
    (void)CheckArchiveProduct(&extractor, nullptr, "2.0b1");
  }
  extractor.CloseArchive();
  return 0;
}
