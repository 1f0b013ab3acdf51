// SPDX-License-Identifier: MIT
// Decoding ahead: while the caller writes out one item, other threads
// decode the items that come next, in the order they will be asked for,
// into a bounded amount of memory. The caller takes the items in that order
// and sees for each exactly what a direct decoding would give: the same
// bytes, then the same result code.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/item_decoder.h"
#include "archive/kab_read.h"

class ReadAhead {
 public:
  struct Limits {
    unsigned threads = 2;
    // Memory held for the items after the one the caller takes next:
    // their decoded bytes and their decoders' memory (a large xz dictionary
    // or zstd window waits until it fits or its item is next). The next
    // item's decoder is not counted, and its decoded bytes may go past the
    // bound by one chunk, so it never waits for the ones behind it.
    size_t bytes_ahead = size_t{6} << 20;
    size_t chunk_size = size_t{256} << 10;
  };

  // Starts decoding `items` (which may repeat) of `archive`, whose stream
  // is read only under `read_lock`. The archive must stay open until the
  // object is destroyed. Null when the threads or their buffers cannot be
  // had: the caller then decodes directly.
  static std::unique_ptr<ReadAhead> Start(KabArchive* archive, std::mutex* read_lock,
                                          std::vector<const KabItem*> items, const Limits& limits);
  // Stops the threads and drops what they decoded.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // True when `item` is still to come; the items before it are then
  // skipped by Take.
  bool Expects(const KabItem* item) const;
  // Hands the decoded bytes of `item` (which Expects) to `sink` and returns
  // the item's result: OK, ERR_EMPTY_CONTENT, ERR_READ, ERR_DECOMPRESS,
  // ERR_ARCHIVE_MEMORY, or the sink's own code.
  [[nodiscard]] int Take(const KabItem* item, const DecodedSink& sink);

 private:
  ReadAhead(KabArchive* archive, std::mutex* read_lock, std::vector<const KabItem*> items,
            const Limits& limits);

  // One item's decoded chunks waiting for the caller, and its outcome.
  struct Slot {
    std::deque<std::vector<unsigned char>> chunks;
    size_t queued = 0;
    bool done = false;
    bool abandoned = false;  // the caller stopped taking it
    int result = 0;
    uint64_t decoder_memory = 0;  // granted to the item's decoder
  };

  void Stop();
  void Work(size_t thread);
  void DecodeSlot(size_t index, const DecodeBuffers& buffers);
  // Waits for room and queues a chunk of slot `index`; false when stopped.
  bool Queue(size_t index, const unsigned char* data, size_t size);
  // Waits until the decoder of slot `index` may hold `bytes`; false when
  // stopped.
  bool Grant(size_t index, uint64_t bytes);
  // Memory counted against bytes_ahead: all but the head's decoder.
  uint64_t HeldAhead() const;
  void Finish(size_t index, int result);
  [[nodiscard]] int TakeHead(const DecodedSink& sink);

  KabArchive* archive_;
  std::mutex* read_lock_;
  const std::vector<const KabItem*> items_;
  const Limits limits_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  size_t head_ = 0;              // the next item the caller takes
  size_t next_claim_ = 0;        // the next item a thread starts on
  size_t in_flight_ = 0;         // decoded bytes queued, over all items
  uint64_t decoder_memory_ = 0;  // granted to the decoders at work
  bool stopping_ = false;
  std::vector<std::vector<unsigned char>> buffers_;  // two per thread
  std::vector<std::thread> threads_;
};
