// SPDX-License-Identifier: MIT
#include "tests/support/kab_builder.h"

#include <bzlib.h>

#include <fstream>
#include <stdexcept>

namespace test_formats {

// Example: offset 8, length 3, flags 0644, name "a" give 12 bytes of numbers plus "a" and its NUL,
// 14 bytes in all.
std::string IndexEntry(uint32_t offset, uint32_t length, uint32_t flags, const std::string& name) {
  return Be32(offset) + Be32(length) + Be32(flags) + name + std::string(1, '\0');
}

// Because body starts at offset 8, the index begins at 8 + body.size(), which is the number stored
// after the magic.
std::string AssembleArchive(const std::string& body, const std::string& entries) {
  return "KAB1" + Be32(static_cast<uint32_t>(8 + body.size())) + body +
         Be32(static_cast<uint32_t>(entries.size())) + entries;
}

// Offsets come from body's size at each step, so every header byte must already be in body and the
// items are laid out in order.
std::string ItemEntries(const std::vector<ArchiveItem>& items, std::string* body) {
  std::string entries;
  for (const ArchiveItem& item : items) {
    entries += IndexEntry(static_cast<uint32_t>(8 + body->size()),
                          static_cast<uint32_t>(item.content.size()), item.mode, item.name);
    *body += item.content;
  }
  return entries;
}

std::string PlainArchive(const std::vector<ArchiveItem>& items) {
  std::string body;
  std::string entries = ItemEntries(items, &body);
  return AssembleArchive(body, entries);
}

// The size counts the 8-byte block header (size, then id 1). It must cover both strings and their
// NULs, or the resize cuts the text.
std::string InfoBlock(const std::string& channel, const std::string& version, uint32_t size) {
  std::string data = channel + std::string(1, '\0') + version + std::string(1, '\0');
  data.resize(size - 8, '\0');
  return Be32(size) + Be32(1) + data;
}

std::string HeaderArchive(const std::vector<std::string>& signatures,
                          const std::vector<std::string>& blocks, bool with_block_count,
                          const std::vector<ArchiveItem>& items) {
  // Body offset 0 is archive offset 8, so the 8-byte archive size sits at 8, the signature count
  // at 16 and the entries from 20. Each entry written here has tag 7, its length and the given
  // bytes.
  std::string body = Be64(0) + Be32(static_cast<uint32_t>(signatures.size()));
  for (const std::string& signature : signatures) {
    body += Be32(7) + Be32(static_cast<uint32_t>(signature.size())) + signature;
  }
  if (with_block_count) body += Be32(static_cast<uint32_t>(blocks.size()));
  for (const std::string& block : blocks) body += block;
  std::string entries = ItemEntries(items, &body);
  return AssembleArchive(body, entries);
}

std::string CreatorArchive(const std::vector<ArchiveItem>& items, const std::string& channel,
                           const std::string& version) {
  std::string archive = HeaderArchive({}, {InfoBlock(channel, version)}, true, items);
  // The size occupies archive bytes 8 to 15; an 8-byte replacement keeps every offset in place.
  archive.replace(8, 8, Be64(archive.size()));
  return archive;
}

std::string EntriesArchive(const std::vector<std::string>& raw_entries,
                           const std::vector<ArchiveItem>& items, const std::string& channel,
                           const std::string& version) {
  std::string body = Be64(0) + Be32(static_cast<uint32_t>(raw_entries.size()));
  for (const std::string& entry : raw_entries) body += entry;
  // A block count of 1, then the information block, ahead of the item data.
  body += Be32(1) + InfoBlock(channel, version);
  std::string entries = ItemEntries(items, &body);
  std::string archive = AssembleArchive(body, entries);
  archive.replace(8, 8, Be64(archive.size()));
  return archive;
}

std::string Bzip2(const std::string& data, int block_size) {
  // bzip2's own bound for the worst case: 1% more plus 600 bytes.
  std::string out(data.size() + data.size() / 100 + 601, '\0');
  // Passed in as the buffer's capacity and set by the call to the compressed length. Verbosity 0
  // and work factor 0 select the library defaults; any error throws with its code.
  auto out_size = static_cast<unsigned int>(out.size());
  int rv = BZ2_bzBuffToBuffCompress(out.data(), &out_size, const_cast<char*>(data.data()),
                                    static_cast<unsigned int>(data.size()), block_size, 0, 0);
  if (rv != BZ_OK) throw std::runtime_error("bzip2 compression failed: " + std::to_string(rv));
  out.resize(out_size);
  return out;
}

std::string UpdateArchive(std::vector<ArchiveItem> items, const std::string& channel,
                          const std::string& version) {
  for (ArchiveItem& item : items) {
    // Compression happens before CreatorArchive, so index offsets and lengths describe the
    // compressed bytes; stored_raw items keep their content.
    if (!item.stored_raw) item.content = Bzip2(item.content);
  }
  return CreatorArchive(items, channel, version);
}

// Checking good() after close also catches a failed open, a failed write or a failure while
// flushing at close.
bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return out.good();
}

}  // namespace test_formats
