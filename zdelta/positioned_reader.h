// SPDX-License-Identifier: MIT
// Reading a patch's files through pread in bounded memory: the old file at
// any position (recently read blocks kept), and one region of the patch
// file in order. Neither moves the descriptor's file offset nor owns it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

#include "common/raii.h"

// Reads `count` bytes at `offset`, retrying short reads and EINTR. The
// number read (fewer only at the end of the file), or -1 with errno.
ssize_t pread_full(int fd, unsigned char* buffer, size_t count, uint64_t offset);

// The size and modification time of an open file, taken before and after
// reading it: a file changed in between may have given bytes of two
// versions.
struct FileStamp {
  uint64_t size = 0;
  timespec mtime{};
};

// The stamp of `fd`; false when fstat fails.
[[nodiscard]] bool StampFile(int fd, FileStamp* stamp);
// True when both say the same size and modification time.
[[nodiscard]] bool SameStamp(const FileStamp& a, const FileStamp& b);

// Called with each block a PositionedReader reads, before it is used: the
// `count` bytes at `bytes` came from offset `offset`, and may be rewritten
// in place.
using BlockFilter = std::function<void(uint64_t offset, unsigned char* bytes, size_t count)>;

// A file of `length` bytes read in aligned blocks of `block_size`, of which
// the last `blocks` read are kept (one slot per block index modulo
// `blocks`): a patch reads its old file mostly forwards but often jumps
// back a little, and neither should read the same bytes twice.
class PositionedReader {
 public:
  static constexpr size_t kDefaultBlockSize = 128 << 10;
  static constexpr size_t kDefaultBlocks = 64;  // 8 MiB in all

  PositionedReader(int fd, uint64_t length, size_t block_size = kDefaultBlockSize,
                   size_t blocks = kDefaultBlocks);
  PositionedReader(const PositionedReader&) = delete;
  PositionedReader& operator=(const PositionedReader&) = delete;

  // False when the cache could not be allocated.
  bool ok() const { return data_ != nullptr && slots_ != nullptr; }

  // Every block read from now on goes through `filter` once.
  void SetFilter(BlockFilter filter) { filter_ = std::move(filter); }

  // Points `*bytes` at the file's bytes from `position`: `*available` of
  // them, at least one and at most `count` (the rest of one block). The
  // caller keeps position + count within the length. The bytes stay valid
  // until the next call. OK, or ERR_READ when the file cannot be read or
  // ends before `length` (errno then 0).
  int Read(uint64_t position, size_t count, const unsigned char** bytes, size_t* available);

 private:
  int fd_;
  uint64_t length_;
  size_t block_size_;
  size_t blocks_;
  UniqueMalloc<unsigned char> data_;
  // Per slot, the index of the block it holds; kNone when none.
  static constexpr uint64_t kNone = UINT64_MAX;
  std::unique_ptr<uint64_t[]> slots_;
  BlockFilter filter_;
};

// `length` bytes of a file from `offset`, read forwards through a buffer of
// `buffer_size` bytes.
class SequentialReader {
 public:
  SequentialReader(int fd, uint64_t offset, uint64_t length, size_t buffer_size);
  SequentialReader(const SequentialReader&) = delete;
  SequentialReader& operator=(const SequentialReader&) = delete;

  // False when the buffer could not be allocated.
  bool ok() const { return buffer_ != nullptr; }

  // Points `*bytes` at the next unread bytes without taking them:
  // `*available` of them, at least one and at most `count`. The caller
  // asks for no more than the region has left. OK, or ERR_READ when the
  // file cannot be read or ends early (errno then 0).
  int Peek(size_t count, const unsigned char** bytes, size_t* available);
  // Takes `count` bytes, no more than the last Peek offered.
  void Skip(size_t count) { next_ += count; }
  // Copies the next `count` bytes to `out`. OK or ERR_READ.
  int ReadExact(unsigned char* out, size_t count);

 private:
  int fd_;
  uint64_t offset_;     // of the next byte to read into the buffer
  uint64_t remaining_;  // bytes of the region not yet read into the buffer
  size_t buffer_size_;
  UniqueMalloc<unsigned char> buffer_;
  size_t next_ = 0;  // first unread byte in the buffer
  size_t end_ = 0;   // end of the bytes in the buffer
};
