// SPDX-License-Identifier: MIT
// KAB archives byte by byte, for every suite that needs one. Written from the
// format description and apart from the archive library, so that a test of
// the library never checks it against its own writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/format_bytes.h"

namespace test_formats {

// One item of an archive, for every suite. The builders below store the
// content as given; UpdateArchive and the actions' and end-to-end fixtures
// compress it into one bzip2 stream, as the updater expects, unless
// `stored_raw` is set.
struct ArchiveItem {
  std::string name;
  std::string content;
  uint32_t mode = 0644;
  bool stored_raw = false;
};

// One index entry: offset, length, flags, the name and its NUL.
std::string IndexEntry(uint32_t offset, uint32_t length, uint32_t flags, const std::string& name);

// "KAB1", the index offset, `body` (the bytes from offset 8 on), then the
// index: its size and `entries`.
std::string AssembleArchive(const std::string& body, const std::string& entries);

// Appends the items' data to `body` (which starts at offset 8) and returns
// their index entries.
std::string ItemEntries(const std::vector<ArchiveItem>& items, std::string* body);

// An archive without header area: the items' data from offset 8 on.
std::string PlainArchive(const std::vector<ArchiveItem>& items);

// A product information block (id 1) of `size` bytes, header included.
std::string InfoBlock(const std::string& channel, const std::string& version, uint32_t size = 104);

// An archive with a header area: archive size 0 (readers do not check it),
// the given signature entries, additional blocks (no count when `blocks` is
// empty and `with_block_count` is false), then the items.
std::string HeaderArchive(const std::vector<std::string>& signatures,
                          const std::vector<std::string>& blocks, bool with_block_count,
                          const std::vector<ArchiveItem>& items);

// The layout an archive creator writes: the true archive size, no
// signatures, one product information block, the items in order.
std::string CreatorArchive(const std::vector<ArchiveItem>& items, const std::string& channel,
                           const std::string& version);

// CreatorArchive with `raw_entries` (each a whole entry: tag, length,
// content) as the signature area.
std::string EntriesArchive(const std::vector<std::string>& raw_entries,
                           const std::vector<ArchiveItem>& items, const std::string& channel,
                           const std::string& version);

// `data` as one bzip2 stream (block size 1..9), the encoding the updater
// expects of every item.
std::string Bzip2(const std::string& data, int block_size = 9);

// CreatorArchive of the items with each item's data bzip2-compressed.
std::string UpdateArchive(std::vector<ArchiveItem> items, const std::string& channel,
                          const std::string& version);

// Writes `bytes` to `path` (created or truncated); false when that fails.
bool WriteBytes(const std::string& path, const std::string& bytes);

}  // namespace test_formats
