// SPDX-License-Identifier: MIT
#include "fuzz/fuzz_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace fuzzing {

MemoryFile::MemoryFile(const uint8_t* data, size_t size) : fd_(memfd_create("fuzz-input", 0)) {
  if (!fd_) return;
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(fd_.get(), data + written, size - written);
    // A failed or zero-byte write returns with path_ still empty, so callers skip an input that
    // was only partly written.
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_.get());
}

// Opening by path gives a fresh stream at offset 0, independent of fd_'s write position.
UniqueFile MemoryFile::OpenStream() const {
  if (path_.empty()) return nullptr;
  return UniqueFile(fopen(path_.c_str(), "rb"));
}

UniqueFile OpenNullStream() { return UniqueFile(fopen("/dev/null", "wb")); }

}  // namespace fuzzing
