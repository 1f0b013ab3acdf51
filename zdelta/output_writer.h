// SPDX-License-Identifier: MIT
// The new file written as it is produced: bytes gathered in one buffer and
// handed to the descriptor in large writes, so producing any size of file
// takes the buffer's memory only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/raii.h"

class OutputWriter {
 public:
  static constexpr size_t kDefaultCapacity = 1 << 20;

  // Writes to `fd` (not owned) from its current offset.
  explicit OutputWriter(int fd, size_t capacity = kDefaultCapacity);
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // False when the buffer could not be allocated.
  bool ok() const { return buffer_ != nullptr; }

  // Space to produce bytes into: `*room` bytes (at least one) at `*at`,
  // writing out the full buffer first. Commit says how many were made.
  // OK or ERR_WRITE.
  int Room(unsigned char** at, size_t* room);
  void Commit(size_t count) { used_ += count; }

  // Appends `count` bytes; a run at least as large as the buffer goes to
  // the file directly. OK or ERR_WRITE.
  int Append(const unsigned char* bytes, size_t count);

  // Writes out what the buffer holds. OK, or ERR_WRITE with errno set
  // (ENOSPC as well for a write that took no bytes).
  int Flush();

 private:
  int WriteAll(const unsigned char* bytes, size_t count);

  int fd_;
  size_t capacity_;
  UniqueMalloc<unsigned char> buffer_;
  size_t used_ = 0;
};
