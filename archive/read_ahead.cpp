// SPDX-License-Identifier: MIT
#include "archive/read_ahead.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "common/errors.h"

namespace {
// Returned by a sink when the read-ahead stops or the caller abandoned the
// item; never reaches the caller.
constexpr int kStopped = -1;
}  // namespace

// A null result tells the caller to decode directly: an empty item list, a failed allocation, or a
// thread that cannot be started (std::thread reports this as std::system_error) all end up here.
std::unique_ptr<ReadAhead> ReadAhead::Start(KabArchive* archive, std::mutex* read_lock,
                                            std::vector<const KabItem*> items,
                                            const Limits& limits) {
  if (items.empty()) return nullptr;
  try {
    std::unique_ptr<ReadAhead> read_ahead(
        new ReadAhead(archive, read_lock, std::move(items), limits));
    return read_ahead;
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::system_error&) {
    return nullptr;
  }
}

ReadAhead::ReadAhead(KabArchive* archive, std::mutex* read_lock, std::vector<const KabItem*> items,
                     const Limits& limits)
    : archive_(archive),
      read_lock_(read_lock),
      items_(std::move(items)),
      limits_(limits),
      slots_(items_.size()) {
  // There is at least one thread, and never more threads than items; for example, threads = 4 with
  // 3 items gives 3 threads and 6 buffers of chunk_size each.
  const size_t count = std::min<size_t>(std::max(limits_.threads, 1u), items_.size());
  // Every buffer is allocated before any thread starts, so buffers_ never reallocates under a
  // running Work, which holds references into it.
  for (size_t i = 0; i < 2 * count; ++i) buffers_.emplace_back(limits_.chunk_size);
  // If a later thread fails to start, the ones already running must be joined before the exception
  // leaves, because destroying a joinable std::thread terminates the program.
  try {
    for (size_t i = 0; i < count; ++i) threads_.emplace_back([this, i] { Work(i); });
  } catch (...) {
    Stop();
    throw;
  }
}

ReadAhead::~ReadAhead() { Stop(); }

// stopping_ is set under the mutex so that every predicate waiting in Queue, Grant or Work sees
// it. Clearing threads_ makes a second call harmless.
void ReadAhead::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void ReadAhead::Work(size_t thread) {
  std::vector<unsigned char>& in = buffers_[2 * thread];
  std::vector<unsigned char>& out = buffers_[2 * thread + 1];
  const DecodeBuffers buffers{in.data(), in.size(), out.data(), out.size()};
  while (true) {
    size_t index;
    {
      std::lock_guard lock(mutex_);
      // Items are claimed in list order under the mutex, so each index is decoded by exactly one
      // thread, and earlier items start first.
      if (stopping_ || next_claim_ == items_.size()) return;
      index = next_claim_++;
    }
    DecodeSlot(index, buffers);
  }
}

void ReadAhead::DecodeSlot(size_t index, const DecodeBuffers& buffers) {
  const int rv = DecodeItem(
      archive_, items_[index], read_lock_, buffers,
      [this, index](const unsigned char* data, size_t size) {
        // kStopped makes DecodeItem give up on this item, while Finish still records whatever it
        // returns.
        return Queue(index, data, size) ? OK : kStopped;
      },
      [this, index](uint64_t bytes) { return Grant(index, bytes) ? OK : kStopped; });
  Finish(index, rv);
}

bool ReadAhead::Queue(size_t index, const unsigned char* data, size_t size) {
  // The chunk is copied before waiting, because the decoder reuses its output buffer once this
  // returns.
  std::vector<unsigned char> chunk(data, data + size);
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[index];
  // The head item with nothing queued may always add a chunk, so it can exceed bytes_ahead by one
  // chunk. With 5.9 MiB held of 6 MiB, a 256 KiB chunk of a later item waits, but the head's does
  // not.
  changed_.wait(lock, [&] {
    return stopping_ || slot.abandoned || HeldAhead() + size <= limits_.bytes_ahead ||
           (index == head_ && slot.queued == 0);
  });
  if (stopping_ || slot.abandoned) return false;
  slot.chunks.push_back(std::move(chunk));
  slot.queued += size;
  in_flight_ += size;
  changed_.notify_all();
  return true;
}

bool ReadAhead::Grant(size_t index, uint64_t bytes) {
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[index];
  // The head never waits. Any other item waits until its new grant, which replaces its previous
  // one, fits under the bound.
  changed_.wait(lock, [&] {
    return stopping_ || slot.abandoned || index == head_ ||
           HeldAhead() - slot.decoder_memory + bytes <= limits_.bytes_ahead;
  });
  if (stopping_ || slot.abandoned) return false;
  // The arithmetic is modular unsigned, so this also shrinks the total correctly when bytes is
  // below the old grant.
  decoder_memory_ += bytes - slot.decoder_memory;
  slot.decoder_memory = bytes;
  return true;
}

uint64_t ReadAhead::HeldAhead() const {
  // After the last item is taken, head_ equals slots_.size(), so there is no head decoder to leave
  // out.
  const uint64_t head_decoder = head_ < slots_.size() ? slots_[head_].decoder_memory : 0;
  return in_flight_ + decoder_memory_ - head_decoder;
}

void ReadAhead::Finish(size_t index, int result) {
  {
    std::lock_guard lock(mutex_);
    // Releasing the item's decoder memory can unblock other items waiting in Grant.
    decoder_memory_ -= slots_[index].decoder_memory;
    slots_[index].decoder_memory = 0;
    slots_[index].done = true;
    slots_[index].result = result;
  }
  changed_.notify_all();
}

bool ReadAhead::Expects(const KabItem* item) const {
  std::lock_guard lock(mutex_);
  // The search starts at head_, so items already taken are not expected. For a repeated item, any
  // later copy matches.
  return std::find(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(), item) !=
         items_.end();
}

int ReadAhead::Take(const KabItem* item, const DecodedSink& sink) {
  // Items the caller skipped are dropped, so the threads behind them go on;
  // what dropping one returns is of no use to anyone.
  static const DecodedSink refuse = [](const unsigned char*, size_t) { return kStopped; };
  while (head_ < items_.size() && items_[head_] != item) (void)TakeHead(refuse);
  // Every remaining item was drained without a match.
  if (head_ == items_.size()) return ERR_READ;
  return TakeHead(sink);
}

// Passes the head item's chunks to `sink` as they come, then moves on to
// the next item. When the sink fails, the rest of the item is abandoned.
int ReadAhead::TakeHead(const DecodedSink& sink) {
  int result = OK;
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[head_];
  while (true) {
    // TakeHead wakes when a chunk arrives or when the decoder has finished.
    changed_.wait(lock, [&] { return !slot.chunks.empty() || slot.done; });
    if (slot.chunks.empty()) break;
    std::vector<unsigned char> chunk = std::move(slot.chunks.front());
    slot.chunks.pop_front();
    // The accounting is released before the sink runs, so decoders can keep queuing while the
    // caller writes.
    slot.queued -= chunk.size();
    in_flight_ -= chunk.size();
    changed_.notify_all();
    // After an abandon, the chunks left behind are only dropped. The loop still runs until done,
    // so the slot ends settled.
    if (slot.abandoned) continue;
    lock.unlock();
    result = sink(chunk.data(), chunk.size());
    lock.lock();
    if (result != OK) {
      slot.abandoned = true;
      changed_.notify_all();
    }
  }
  // A failure from the sink takes precedence over the decoder's own result.
  if (result == OK) result = slot.result;
  // Advancing head_ and notifying lets the next item's Queue and Grant calls count it as the head.
  ++head_;
  changed_.notify_all();
  return result;
}
