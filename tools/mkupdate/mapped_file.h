// SPDX-License-Identifier: MIT
// A whole file mapped read-only into memory: no copy and no zero-filled
// buffer, which matters when the generator reads two large files per run.
#pragma once

#include <span>
#include <string>

namespace mkupdate {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps `path`; false and `error` set when it cannot be read.
  bool Open(const std::string& path, std::string* error);
  std::span<const unsigned char> bytes() const { return {data_, size_}; }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace mkupdate
