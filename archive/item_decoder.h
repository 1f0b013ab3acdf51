// SPDX-License-Identifier: MIT
// Decoders of archive items. An item's data is one bzip2 stream, one
// complete xz stream or a sequence of zstd frames, told apart by its first
// bytes; anything else goes to the bzip2 decoder, which rejects it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "archive/kab_read.h"

// The largest dictionary (xz) or window (zstd) an item may ask for; the
// producers never go above it, so an item that does is refused rather than
// allowed to take the updater's memory.
inline constexpr uint64_t kMaxItemWindow = uint64_t{64} << 20;

class ItemDecoder {
 public:
  // kNeedsMemory: the decoder stops before it takes more memory than it was
  // granted (bzip2 before its block buffer, xz before a block's dictionary,
  // zstd before a frame's window); MemoryNeeded says how much it then holds
  // in all, and after GrantMemory the same call is repeated.
  enum class Status { kMore, kEnd, kError, kNeedsMemory };

  virtual ~ItemDecoder() = default;
  // Decodes from `*in` (`*in_size` bytes, both advanced past what was
  // taken) into `out`, setting `*produced`. `input_ends` says that no item
  // bytes follow those in `*in`. kEnd once the item's data is complete.
  virtual Status Decode(const unsigned char** in, size_t* in_size, bool input_ends,
                        unsigned char* out, size_t out_size, size_t* produced) = 0;
  uint64_t MemoryNeeded() const { return needed_; }
  // After kError: the dictionary or window the item asked for when that
  // was above kMaxItemWindow (the reason it failed), else 0.
  uint64_t WindowRefused() const { return refused_window_; }
  // What the codec calls its history: "dictionary" or "window".
  virtual const char* WindowKind() const { return "window"; }
  void GrantMemory() {
    granted_ = needed_;
    OnGrant(granted_);
  }

 protected:
  // kNeedsMemory unless `bytes` in all were granted already.
  Status Need(uint64_t bytes) {
    if (bytes <= granted_) return Status::kMore;
    needed_ = bytes;
    return Status::kNeedsMemory;
  }
  uint64_t granted() const { return granted_; }
  virtual void OnGrant(uint64_t) {}
  Status RefuseWindow(uint64_t bytes) {
    refused_window_ = bytes;
    return Status::kError;
  }

 private:
  uint64_t refused_window_ = 0;
  uint64_t needed_ = 0;
  uint64_t granted_ = 0;
};

// The decoder for an item whose data starts with `head` (`head_size` bytes,
// as many as were read); null when the library cannot set one up.
std::unique_ptr<ItemDecoder> MakeItemDecoder(const unsigned char* head, size_t head_size);

// Receives decoded bytes in order; returns OK or the code that stops the
// decoding (which DecodeItem then returns).
using DecodedSink = std::function<int(const unsigned char* data, size_t size)>;

// Asked before a decoder grows: `bytes` is the memory the item's decoder
// holds in all once it goes on (small decoders never ask). OK, or the code
// that stops the decoding. Null grants everything.
using MemoryGate = std::function<int(uint64_t bytes)>;

// Buffers one decoding run needs: the item's data read piece by piece into
// `in`, decoded into `out`.
struct DecodeBuffers {
  unsigned char* in;
  size_t in_size;
  unsigned char* out;
  size_t out_size;
};

// Decodes `item` of `archive` into `sink`, reading the archive under
// `read_lock` (the archive's stream is shared between threads) and asking
// `gate` before the decoder grows. OK, ERR_EMPTY_CONTENT, ERR_READ,
// ERR_DECOMPRESS, the sink's or the gate's code; the bytes before a failure
// have reached the sink.
[[nodiscard]] int DecodeItem(KabArchive* archive, const KabItem* item, std::mutex* read_lock,
                             const DecodeBuffers& buffers, const DecodedSink& sink,
                             const MemoryGate& gate = nullptr);

// Decodes item data held whole in memory into `sink`; false when it is
// damaged, cut short, has bytes after its end, or the sink stops.
bool DecodeBuffer(const unsigned char* data, size_t size, const DecodedSink& sink);
