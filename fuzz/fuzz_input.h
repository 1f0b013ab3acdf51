// SPDX-License-Identifier: MIT
// Helpers for the fuzz targets: the parsers under test read files by path,
// so each input is handed to them as an in-memory file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/raii.h"

namespace fuzzing {

// An anonymous in-memory file holding one input, reachable by path for the
// lifetime of the object.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size);
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // "/proc/self/fd/N"; empty when the file could not be made.
  const std::string& path() const { return path_; }
  // A new stream on the file, positioned at its start; null on failure.
  UniqueFile OpenStream() const;

 private:
  UniqueFd fd_;
  std::string path_;
};

// A stream that discards what is written to it.
UniqueFile OpenNullStream();

}  // namespace fuzzing
