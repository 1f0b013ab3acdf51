// SPDX-License-Identifier: MIT
// Helpers of the archive tests: archives of real files made by the library
// under test, the bzip2 program, scoped working directory and umask. Archives
// made byte by byte come from tests/support/kab_builder.h.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/kab.h"
#include "tests/support/kab_builder.h"
#include "tests/support/test_support.h"

namespace archive_fixtures {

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

// Runs `program` (a shell command line reading standard input and writing
// standard output) over `data`.
inline std::string Filter(const testing_support::TempDir& dir, const std::string& program,
                          const std::string& data) {
  testing_support::WriteFile(dir / "filter-input", data);
  std::string output;
  int rv = testing_support::RunCommand(
      program + " < '" + (dir / "filter-input") + "' > '" + (dir / "filter-output") + "'", &output);
  if (rv != 0) throw std::runtime_error(program + " failed: " + output);
  return testing_support::ReadFile(dir / "filter-output");
}

// Compresses `data` with the bzip2 program at its highest level.
inline std::string Bzip2(const testing_support::TempDir& dir, const std::string& data) {
  return Filter(dir, "bzip2 -9 -c", data);
}

// Writes each item's data to a file and builds an archive of them with
// kab_build_items at `path`.
inline void BuildArchive(const testing_support::TempDir& dir, const std::string& path,
                         const std::vector<test_formats::ArchiveItem>& items,
                         const char* channel = "release", const char* version = "1.0") {
  std::vector<std::string> sources;
  for (size_t i = 0; i < items.size(); ++i) {
    sources.push_back(dir / ("source-" + std::to_string(i)));
    testing_support::WriteFile(sources.back(), items[i].content);
  }
  std::vector<KabBuildItem> build_items;
  for (size_t i = 0; i < items.size(); ++i) {
    build_items.push_back({items[i].name.c_str(), sources[i].c_str(), items[i].mode});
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
