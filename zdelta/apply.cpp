// SPDX-License-Identifier: MIT
#include "zdelta/apply.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"
#include "common/raii.h"
#include "zdelta/diff_runs.h"
#include "zdelta/output_writer.h"
#include "zdelta/positioned_reader.h"

namespace {

// Output is gathered in a buffer of this size and written in whole chunks:
// the buffer stays in cache and the file gets few, large writes.
constexpr size_t kChunkSize = 1 << 20;

// Bodies at least this large are placed on huge pages where the kernel
// offers them: faulting in and walking a large body page by page costs more
// than the additions.
constexpr size_t kHugePageSize = 2 << 20;

// out[i] = diff[i] + source[i] modulo 256, sixteen lanes at a time.
void add_bytes(unsigned char* __restrict out, const unsigned char* __restrict diff,
               const unsigned char* __restrict source, size_t count) {
  typedef unsigned char Lanes __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + sizeof(Lanes) <= count; i += sizeof(Lanes)) {
    Lanes a, b;
    memcpy(&a, diff + i, sizeof a);
    memcpy(&b, source + i, sizeof b);
    a += b;
    memcpy(out + i, &a, sizeof a);
  }
  for (; i < count; ++i) out[i] = static_cast<unsigned char>(diff[i] + source[i]);
}

// Collects output bytes and hands them to the stream a chunk at a time.
// Every append either succeeds or reports a short write; bytes appended
// before an error reach the stream through Flush.
class ChunkedOutput {
 public:
  explicit ChunkedOutput(FILE* stream) : stream_(stream) {}

  // Room for `capacity` bytes; false when it cannot be allocated.
  bool Reserve(size_t capacity) {
    if (capacity == 0) return true;
    buffer_.reset(static_cast<unsigned char*>(malloc(capacity)));
    capacity_ = capacity;
    return buffer_ != nullptr;
  }

  bool AppendSums(const unsigned char* diff, const unsigned char* source, size_t count) {
    while (count > 0) {
      if (used_ == capacity_ && !Flush()) return false;
      size_t n = std::min(count, capacity_ - used_);
      add_bytes(buffer_.get() + used_, diff, source, n);
      used_ += n;
      diff += n;
      source += n;
      count -= n;
    }
    return true;
  }

  bool AppendCopy(const unsigned char* bytes, size_t count) {
    if (count > capacity_ - used_) {
      if (!Flush()) return false;
      // Too large to gather: straight from the patch body.
      if (count >= capacity_) return fwrite(bytes, 1, count, stream_) == count;
    }
    if (count > 0) memcpy(buffer_.get() + used_, bytes, count);
    used_ += count;
    return true;
  }

  // Hands the gathered bytes to the stream; false when it took fewer.
  bool Flush() {
    size_t n = used_;
    used_ = 0;
    return n == 0 || fwrite(buffer_.get(), 1, n, stream_) == n;
  }

 private:
  FILE* stream_;
  UniqueMalloc<unsigned char> buffer_;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

// Walks the control block and appends the output to `out`.
int run_triples(const PatchHeader& header, const unsigned char* body, const unsigned char* source,
                ChunkedOutput* out) {
  const unsigned char* control = body;
  const unsigned char* diff = control + header.control_length;
  const unsigned char* extra = diff + header.diff_length;

  // Positions are 64-bit and never leave [0, block length], so no sum below
  // can wrap.
  uint64_t source_pos = 0;
  uint64_t diff_pos = 0;
  uint64_t extra_pos = 0;
  // The output must be exactly new_length bytes: a triple that would pass
  // it is refused before it writes, a control block that ends short of it
  // after.
  uint64_t produced = 0;
  for (uint64_t c = 0; c < header.control_length; c += kControlTripleSize) {
    ControlTriple triple = decode_control_triple(control + c);

    if (source_pos + triple.diff_count > header.source_length) return ERR_PATCH_FORMAT;
    if (diff_pos + triple.diff_count > header.diff_length) return ERR_PATCH_FORMAT;
    if (produced + triple.diff_count > header.new_length) return ERR_PATCH_FORMAT;
    if (!out->AppendSums(diff + diff_pos, source + source_pos, triple.diff_count)) {
      return ERR_WRITE;
    }
    source_pos += triple.diff_count;
    diff_pos += triple.diff_count;
    produced += triple.diff_count;

    if (extra_pos + triple.extra_count > header.extra_length) return ERR_PATCH_FORMAT;
    if (produced + triple.extra_count > header.new_length) return ERR_PATCH_FORMAT;
    if (!out->AppendCopy(extra + extra_pos, triple.extra_count)) return ERR_WRITE;
    extra_pos += triple.extra_count;
    produced += triple.extra_count;

    int64_t moved = static_cast<int64_t>(source_pos) + triple.source_seek;
    if (moved < 0 || moved > static_cast<int64_t>(header.source_length)) return ERR_PATCH_FORMAT;
    source_pos = static_cast<uint64_t>(moved);
  }
  return produced == header.new_length ? OK : ERR_PATCH_FORMAT;
}

// Buffers of the streaming applier's patch blocks: the control block in a
// whole number of triples, diff and extra in pieces large enough that a
// read costs little next to the bytes it brings.
constexpr size_t kControlBuffer = kControlTripleSize * 4096;
constexpr size_t kBlockBuffer = 256 << 10;

// run_triples with every byte read from the files and written as made.
// `diff` is a SequentialReader or a DiffRunReader; the triples may take at
// most `diff_limit` bytes of it.
template <typename DiffSource>
int run_triples_streamed(const PatchHeader& header, SequentialReader* control, DiffSource* diff,
                         uint64_t diff_limit, SequentialReader* extra, PositionedReader* source,
                         OutputWriter* out) {
  uint64_t source_pos = 0;
  uint64_t diff_pos = 0;
  uint64_t extra_pos = 0;
  uint64_t produced = 0;
  for (uint64_t c = 0; c < header.control_length; c += kControlTripleSize) {
    unsigned char bytes[kControlTripleSize];
    int rv = control->ReadExact(bytes, sizeof bytes);
    if (rv != OK) return rv;
    ControlTriple triple = decode_control_triple(bytes);

    if (source_pos + triple.diff_count > header.source_length) return ERR_PATCH_FORMAT;
    if (diff_pos + triple.diff_count > diff_limit) return ERR_PATCH_FORMAT;
    if (produced + triple.diff_count > header.new_length) return ERR_PATCH_FORMAT;
    for (size_t left = triple.diff_count; left > 0;) {
      const unsigned char* old_bytes;
      const unsigned char* diff_bytes;
      unsigned char* at;
      size_t old_count, diff_count, room;
      if ((rv = source->Read(source_pos, left, &old_bytes, &old_count)) != OK) return rv;
      if ((rv = diff->Peek(old_count, &diff_bytes, &diff_count)) != OK) return rv;
      if (out->Room(&at, &room) != OK) return ERR_WRITE;
      size_t n = std::min(diff_count, room);
      add_bytes(at, diff_bytes, old_bytes, n);
      out->Commit(n);
      diff->Skip(n);
      source_pos += n;
      left -= n;
    }
    diff_pos += triple.diff_count;
    produced += triple.diff_count;

    if (extra_pos + triple.extra_count > header.extra_length) return ERR_PATCH_FORMAT;
    if (produced + triple.extra_count > header.new_length) return ERR_PATCH_FORMAT;
    for (size_t left = triple.extra_count; left > 0;) {
      const unsigned char* extra_bytes;
      size_t count;
      if ((rv = extra->Peek(left, &extra_bytes, &count)) != OK) return rv;
      if (out->Append(extra_bytes, count) != OK) return ERR_WRITE;
      extra->Skip(count);
      left -= count;
    }
    extra_pos += triple.extra_count;
    produced += triple.extra_count;

    int64_t moved = static_cast<int64_t>(source_pos) + triple.source_seek;
    if (moved < 0 || moved > static_cast<int64_t>(header.source_length)) return ERR_PATCH_FORMAT;
    source_pos = static_cast<uint64_t>(moved);
  }
  return produced == header.new_length ? OK : ERR_PATCH_FORMAT;
}

// The diff bytes the control block at `control_at` of `patch_fd` takes,
// added up. OK, ERR_READ or ERR_PATCH_MEMORY.
int diff_bytes_taken(const PatchHeader& header, int patch_fd, uint64_t control_at,
                     uint64_t* taken) {
  SequentialReader control(patch_fd, control_at, header.control_length, kControlBuffer);
  if (!control.ok()) return ERR_PATCH_MEMORY;
  *taken = 0;
  for (uint64_t c = 0; c < header.control_length; c += kControlTripleSize) {
    unsigned char bytes[kControlTripleSize];
    if (const int rv = control.ReadExact(bytes, sizeof bytes); rv != OK) return rv;
    *taken += decode_control_triple(bytes).diff_count;
  }
  return OK;
}

// A buffer of `length` bytes (at least one), released with free.
unsigned char* allocate_body(uint64_t length) {
  if (length < kHugePageSize)
    return static_cast<unsigned char*>(malloc(std::max<uint64_t>(length, 1)));
  uint64_t rounded = (length + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
  void* p = aligned_alloc(kHugePageSize, rounded);
  if (p) madvise(p, rounded, MADV_HUGEPAGE);  // only a hint; fine if refused
  return static_cast<unsigned char*>(p);
}

}  // namespace

int apply_patch_body(const PatchHeader& header, const unsigned char* body,
                     const unsigned char* source, FILE* output_file) {
  // Refused before anything is written rather than applying the whole
  // triples and ignoring a torn one.
  if (header.control_length % kControlTripleSize != 0) return ERR_PATCH_FORMAT;

  // The output is never longer than the diff and extra blocks together.
  ChunkedOutput out(output_file);
  if (!out.Reserve(
          std::min<uint64_t>(kChunkSize, uint64_t{header.diff_length} + header.extra_length))) {
    return ERR_PATCH_MEMORY;
  }
  int rv = run_triples(header, body, source, &out);
  if (!out.Flush() && rv == OK) rv = ERR_WRITE;
  // A buffered stream may still hold the last bytes; a failure to write them
  // must not pass as success, since callers do not check the close.
  if (rv == OK && fflush(output_file) != 0) rv = ERR_WRITE;
  return rv;
}

int apply_patch(const PatchHeader* header, FILE* patch_file, const unsigned char* source,
                FILE* output_file) {
  uint64_t body_length =
      uint64_t{header->control_length} + header->diff_length + header->extra_length;
  UniqueMalloc<unsigned char> body(allocate_body(body_length));
  if (!body) return ERR_PATCH_MEMORY;
  if (fread(body.get(), 1, body_length, patch_file) != body_length) return ERR_READ;
  return apply_patch_body(*header, body.get(), source, output_file);
}

int apply_patch_fd(const PatchHeader& header, int patch_fd, int source_fd, int output_fd) {
  return apply_patch_fd_at(header, kPatchHeaderSize, patch_fd, source_fd, nullptr, output_fd);
}

int apply_patch_fd_at(const PatchHeader& header, uint64_t body_offset, int patch_fd, int source_fd,
                      const BlockFilter& filter, int output_fd, DiffCoding coding) {
  if (header.control_length % kControlTripleSize != 0) return ERR_PATCH_FORMAT;
  FileStamp before;
  if (!StampFile(source_fd, &before)) return ERR_READ;

  const uint64_t diff_at = body_offset + header.control_length;
  const uint64_t extra_at = diff_at + header.diff_length;
  SequentialReader control(patch_fd, body_offset, header.control_length, kControlBuffer);
  SequentialReader diff(patch_fd, diff_at, header.diff_length, kBlockBuffer);
  SequentialReader extra(patch_fd, extra_at, header.extra_length, kBlockBuffer);
  PositionedReader source(source_fd, header.source_length);
  // The output never passes new_length, nor (plain) the diff and extra
  // blocks together.
  OutputWriter out(output_fd,
                   std::min<uint64_t>(OutputWriter::kDefaultCapacity, header.new_length));
  if (!control.ok() || !diff.ok() || !extra.ok() || !source.ok() || !out.ok()) {
    return ERR_PATCH_MEMORY;
  }
  if (filter) source.SetFilter(filter);
  int rv;
  if (coding == DiffCoding::kRuns) {
    // Checked whole first, so that a malformed block makes no output.
    uint64_t taken;
    if ((rv = diff_bytes_taken(header, patch_fd, body_offset, &taken)) != OK) return rv;
    if (taken > header.new_length) return ERR_PATCH_FORMAT;
    if ((rv = zdelta::CheckDiffRuns(patch_fd, diff_at, header.diff_length, taken)) != OK) return rv;
    zdelta::DiffRunReader runs(&diff, header.diff_length);
    rv = run_triples_streamed(header, &control, &runs, header.new_length, &extra, &source, &out);
    if (rv == OK && !runs.AtEnd()) rv = ERR_PATCH_FORMAT;
  } else {
    rv = run_triples_streamed(header, &control, &diff, header.diff_length, &extra, &source, &out);
  }
  if (out.Flush() != OK && rv == OK) rv = ERR_WRITE;
  FileStamp after;
  if (rv == OK && (!StampFile(source_fd, &after) || !SameStamp(before, after)))
    rv = ERR_CRC_MISMATCH;
  return rv;
}
