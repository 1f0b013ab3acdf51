// SPDX-License-Identifier: MIT
#include "zdelta/positioned_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/errors.h"

ssize_t pread_full(int fd, unsigned char* buffer, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t got = pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A zero read is the end of the file: the short count goes back to the caller, who tells it
    // from an error by comparing it with `count`.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool StampFile(int fd, FileStamp* stamp) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  stamp->size = static_cast<uint64_t>(st.st_size);
  stamp->mtime = st.st_mtim;
  return true;
}

bool SameStamp(const FileStamp& a, const FileStamp& b) {
  return a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

PositionedReader::PositionedReader(int fd, uint64_t length, size_t block_size, size_t blocks)
    : fd_(fd),
      length_(length),
      block_size_(std::max<size_t>(block_size, 1)),
      blocks_(std::max<size_t>(blocks, 1)) {
  // A small file needs no more cache than itself.
  uint64_t needed_blocks = (length + block_size_ - 1) / block_size_;
  // For a 300 KiB file with 128 KiB blocks, needed_blocks is 3, so 3 slots are kept instead of 64;
  // an empty file still gets one slot.
  blocks_ = static_cast<size_t>(std::clamp<uint64_t>(needed_blocks, 1, blocks_));
  // Either allocation may fail and leave a null pointer, which ok() reports.
  data_.reset(static_cast<unsigned char*>(malloc(block_size_ * blocks_)));
  slots_.reset(new (std::nothrow) uint64_t[blocks_]);
  // kNone marks every slot empty, since no block index can equal it.
  if (slots_) std::fill_n(slots_.get(), blocks_, kNone);
}

int PositionedReader::Read(uint64_t position, size_t count, const unsigned char** bytes,
                           size_t* available) {
  const uint64_t block = position / block_size_;
  // With 128 KiB blocks and 64 slots, position 9 MiB is block 72 and shares slot 8 with blocks 8,
  // 136 and so on, each read evicting the other.
  const size_t slot_index = static_cast<size_t>(block % blocks_);
  uint64_t& held = slots_[slot_index];
  unsigned char* data = data_.get() + slot_index * block_size_;
  const uint64_t start = block * block_size_;
  // Only the last block of the file can be shorter than block_size_.
  const size_t block_length = static_cast<size_t>(std::min<uint64_t>(block_size_, length_ - start));
  if (held != block) {
    // The slot is emptied before reading into it, so a failed read leaves no slot claiming a block
    // its bytes no longer hold.
    held = kNone;
    ssize_t got = pread_full(fd_, data, block_length, start);
    if (got < 0) return ERR_READ;
    if (static_cast<size_t>(got) != block_length) {
      errno = 0;
      return ERR_READ;
    }
    // The filter runs before `held` is set, so each block read is filtered once and never again on
    // a cache hit.
    if (filter_) filter_(start, data, block_length);
    held = block;
  }
  const size_t offset = static_cast<size_t>(position - start);
  *bytes = data + offset;
  *available = std::min(count, block_length - offset);
  return OK;
}

SequentialReader::SequentialReader(int fd, uint64_t offset, uint64_t length, size_t buffer_size)
    : fd_(fd),
      offset_(offset),
      remaining_(length),
      buffer_size_(static_cast<size_t>(std::clamp<uint64_t>(length, 1, buffer_size))),
      buffer_(static_cast<unsigned char*>(malloc(buffer_size_))) {}

int SequentialReader::Peek(size_t count, const unsigned char** bytes, size_t* available) {
  if (next_ == end_) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_size_, remaining_));
    ssize_t got = pread_full(fd_, buffer_.get(), want, offset_);
    if (got < 0) return ERR_READ;
    // A region already used up asks for zero bytes and gets zero, so a Peek past its end fails
    // here too.
    if (got == 0 || static_cast<size_t>(got) != want) {
      errno = 0;
      return ERR_READ;
    }
    offset_ += want;
    remaining_ -= want;
    next_ = 0;
    end_ = want;
  }
  *bytes = buffer_.get() + next_;
  *available = std::min(count, end_ - next_);
  return OK;
}

int SequentialReader::ReadExact(unsigned char* out, size_t count) {
  while (count > 0) {
    const unsigned char* bytes;
    size_t available;
    int rv = Peek(count, &bytes, &available);
    if (rv != OK) return rv;
    memcpy(out, bytes, available);
    Skip(available);
    out += available;
    count -= available;
  }
  return OK;
}
