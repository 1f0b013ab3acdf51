// Small builders for archive tests: big-endian fields, hand-made archives
// for the malformed cases, and archives of real files made by the library.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/kab.h"
#include "tests/support/test_support.h"

namespace archive_fixtures {

inline std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string U64(uint64_t v) {
  return U32(static_cast<uint32_t>(v >> 32)) + U32(static_cast<uint32_t>(v));
}

inline std::string Entry(uint32_t offset, uint32_t length, uint32_t flags,
                         const std::string& name) {
  return U32(offset) + U32(length) + U32(flags) + name + std::string(1, '\0');
}

// "KAB1", the index offset, `body` (the bytes from offset 8 on), then the
// index: its size and `entries`.
inline std::string Assemble(const std::string& body, const std::string& entries) {
  return "KAB1" + U32(static_cast<uint32_t>(8 + body.size())) + body +
         U32(static_cast<uint32_t>(entries.size())) + entries;
}

struct Item {
  std::string name;
  std::string data;
  uint32_t flags = 0644;
};

// Appends the items' data to `body` (which starts at offset 8) and returns
// their index entries.
inline std::string ItemEntries(const std::vector<Item>& items, std::string* body) {
  std::string entries;
  for (const Item& item : items) {
    entries += Entry(static_cast<uint32_t>(8 + body->size()),
                     static_cast<uint32_t>(item.data.size()), item.flags, item.name);
    *body += item.data;
  }
  return entries;
}

// An archive without header area: the items' data from offset 8 on.
inline std::string PlainArchive(const std::vector<Item>& items) {
  std::string body;
  std::string entries = ItemEntries(items, &body);
  return Assemble(body, entries);
}

// Bytes of a product information block, as large as `size` says.
inline std::string InfoBlock(const std::string& channel, const std::string& version,
                             uint32_t size = KAB_PRODUCT_INFO_BLOCK_SIZE) {
  std::string data = channel + std::string(1, '\0') + version + std::string(1, '\0');
  data.resize(size - 8, '\0');
  return U32(size) + U32(1) + data;
}

// An archive with a header area: archive size (not checked), the given
// signature entries, additional blocks (none when `blocks` is empty and
// `with_block_count` is false), then the items.
inline std::string HeaderArchive(const std::vector<std::string>& signatures,
                                 const std::vector<std::string>& blocks, bool with_block_count,
                                 const std::vector<Item>& items) {
  std::string body = U64(0) + U32(static_cast<uint32_t>(signatures.size()));
  for (const std::string& signature : signatures) {
    body += U32(7) + U32(static_cast<uint32_t>(signature.size())) + signature;
  }
  if (with_block_count) body += U32(static_cast<uint32_t>(blocks.size()));
  for (const std::string& block : blocks) body += block;
  std::string entries = ItemEntries(items, &body);
  return Assemble(body, entries);
}

// Works in `dir` for the life of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) {
    char* old = getcwd(nullptr, 0);
    old_ = old ? old : "/";
    free(old);
    if (chdir(dir.c_str()) != 0) throw std::runtime_error("cannot change into " + dir);
  }
  ~ScopedChdir() { (void)!chdir(old_.c_str()); }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string old_;
};

// Sets the umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Compresses `data` with the bzip2 program at its highest level.
inline std::string Bzip2(const testing_support::TempDir& dir, const std::string& data) {
  testing_support::WriteFile(dir / "bzip2-input", data);
  std::string output;
  int rv = testing_support::RunCommand(
      "bzip2 -9 -c '" + (dir / "bzip2-input") + "' > '" + (dir / "bzip2-output") + "'", &output);
  if (rv != 0) throw std::runtime_error("bzip2 failed: " + output);
  return testing_support::ReadFile(dir / "bzip2-output");
}

// Writes each item's data to a file and builds an archive of them with
// kab_build_items at `path`.
inline void BuildArchive(const testing_support::TempDir& dir, const std::string& path,
                         const std::vector<Item>& items, const char* channel = "release",
                         const char* version = "1.0") {
  std::vector<std::string> sources;
  for (size_t i = 0; i < items.size(); ++i) {
    sources.push_back(dir / ("source-" + std::to_string(i)));
    testing_support::WriteFile(sources.back(), items[i].data);
  }
  std::vector<KabBuildItem> build_items;
  for (size_t i = 0; i < items.size(); ++i) {
    build_items.push_back({items[i].name.c_str(), sources[i].c_str(), items[i].flags});
  }
  ProductInfo info = {const_cast<char*>(channel), const_cast<char*>(version)};
  if (kab_build_items(path.c_str(), static_cast<int>(build_items.size()), build_items.data(),
                      &info) != 0) {
    throw std::runtime_error("kab_build_items failed for " + path);
  }
}

// Pseudo-random text that compresses moderately, like real files do.
inline std::string SampleText(size_t size, uint32_t seed = 1) {
  static const char* const kWords[] = {"update", "archive", "item", "index", "bucket",
                                       "stream", "\n",      " ",    "0x1f",  "block"};
  std::string text;
  uint32_t state = seed;
  while (text.size() < size) {
    state = state * 1664525u + 1013904223u;
    text += kWords[(state >> 16) % 10];
    if ((state >> 8) % 7 == 0) text += static_cast<char>('a' + (state >> 24) % 26);
  }
  text.resize(size);
  return text;
}

}  // namespace archive_fixtures
