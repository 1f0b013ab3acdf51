// SPDX-License-Identifier: MIT
// Archive reader and extractor: opens the input as an archive, reads every
// item through the index reader and extracts every item (bzip2, xz or zstd)
// into a discarding stream, directly and through the read-ahead.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_extractor.h"
#include "archive/kab.h"
#include "fuzz/fuzz_input.h"

namespace {

struct ItemVisit {
  std::vector<std::string> names;
};

// Reads the whole item in small chunks, as the extractor does, and keeps its
// name for the extraction pass.
int ReadItem(KabArchive* archive, const KabItem* item, void* data) {
  auto* visit = static_cast<ItemVisit*>(data);
  visit->names.push_back(item->name);
  char buffer[4096];
  int32_t offset = 0;
  for (;;) {
    int n = kab_read(archive, item, offset, buffer, sizeof buffer);
    if (n <= 0) break;
    offset += n;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::MemoryFile input(data, size);
  if (input.path().empty()) return 0;

  ItemVisit visit;
  if (KabArchive* archive = kab_open(input.path().c_str())) {
    kab_enum_items(archive, ReadItem, &visit);
    for (const std::string& name : visit.names) kab_find_item(archive, name.c_str());
    kab_close(archive);
  }

  // One for the whole run, as the updater keeps one.
  static ArchiveExtractor extractor;
  if (extractor.OpenArchive(input.path().c_str()) == 0) {
    UniqueFile sink = fuzzing::OpenNullStream();
    // Only crashes count here; the results are discarded.
    for (const std::string& name : visit.names)
      (void)extractor.ExtractFileToStream(name.c_str(), sink.get());
    // Again through the threads that decode ahead, as the updater does.
    std::vector<const char*> order;
    for (const std::string& name : visit.names) order.push_back(name.c_str());
    extractor.StartReadAhead(order);
    for (const char* name : order) (void)extractor.ExtractFileToStream(name, sink.get());
  }
  extractor.CloseArchive();
  return 0;
}
