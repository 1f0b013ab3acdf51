// SPDX-License-Identifier: MIT
#include "zdelta/output_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"

// Buffers bytes for a descriptor: callers either Append copies or fill the space Room offers and
// Commit it, and a full buffer or Flush hands the gathered bytes to WriteAll, which calls write
// until all are taken. Capacity is at least one byte so Room always has space to offer.
OutputWriter::OutputWriter(int fd, size_t capacity)
    : fd_(fd),
      capacity_(std::max<size_t>(capacity, 1)),
      buffer_(static_cast<unsigned char*>(malloc(capacity_))) {}

int OutputWriter::Room(unsigned char** at, size_t* room) {
  if (used_ == capacity_) {
    int rv = Flush();
    if (rv != OK) return rv;
  }
  *at = buffer_.get() + used_;
  *room = capacity_ - used_;
  return OK;
}

int OutputWriter::Append(const unsigned char* bytes, size_t count) {
  // With capacity 10 and 7 used, appending 5 flushes the 7 first; appending 12 flushes, then
  // writes the 12 directly.
  if (count > capacity_ - used_) {
    int rv = Flush();
    if (rv != OK) return rv;
    // Too large to gather: straight from the caller's bytes.
    if (count >= capacity_) return WriteAll(bytes, count);
  }
  if (count > 0) memcpy(buffer_.get() + used_, bytes, count);
  used_ += count;
  return OK;
}

int OutputWriter::Flush() {
  size_t count = used_;
  // Reset before writing: after a failed write the buffered bytes are dropped, not kept for
  // another Flush.
  used_ = 0;
  return WriteAll(buffer_.get(), count);
}

int OutputWriter::WriteAll(const unsigned char* bytes, size_t count) {
  while (count > 0) {
    ssize_t wrote = write(fd_, bytes, count);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return ERR_WRITE;
    }
    // A write that takes nothing would otherwise loop forever.
    if (wrote == 0) {
      errno = ENOSPC;
      return ERR_WRITE;
    }
    bytes += wrote;
    count -= static_cast<size_t>(wrote);
  }
  return OK;
}
