// SPDX-License-Identifier: MIT
// A diff block stored as runs. Between two builds that differ in a few
// places, the diff block is megabytes of zeros, and every compressor pays
// for a long run of zeros by its length (LZMA's matches end at 273 bytes,
// zstd's blocks at 128 KiB). Stored as runs, those zeros cost a few bytes.
//
// Each run is: the number of zero bytes, the number of literal bytes, both
// LEB128 (seven bits a byte, low first, at most five bytes and 32 bits),
// then the literal bytes. A run of neither zeros nor literals is invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zdelta/positioned_reader.h"
#include "zdelta/write.h"

namespace zdelta {

// Encodes a diff block handed over in pieces, writing runs to `sink`.
// Zeros inside literal bytes stay literal until kZerosEndingLiterals of
// them follow each other: a shorter gap costs less than a run's counts.
class DiffRunEncoder {
 public:
  static constexpr size_t kZerosEndingLiterals = 8;
  // Longer literal stretches are split, which bounds the buffer.
  static constexpr size_t kMaxLiterals = 64 << 10;

  explicit DiffRunEncoder(ByteSink sink) : sink_(std::move(sink)) {}

  // False when the sink refused bytes.
  [[nodiscard]] bool Put(const unsigned char* bytes, size_t count);
  // Writes the last run. False when the sink refused bytes.
  [[nodiscard]] bool Finish();
  // Bytes handed to the sink so far.
  uint64_t written() const { return written_; }

 private:
  bool EmitRun(size_t literal_count);

  ByteSink sink_;
  uint64_t pending_zeros_ = 0;
  std::vector<unsigned char> literals_;
  size_t trailing_zeros_ = 0;  // zeros at the end of literals_
  uint64_t written_ = 0;
};

// The run-coded form of `diff`, whole.
[[nodiscard]] std::vector<unsigned char> EncodeDiffRuns(std::span<const unsigned char> diff);

// Bytes EncodeDiffRuns would make of `diff`, without making them.
[[nodiscard]] uint64_t DiffRunsLength(std::span<const unsigned char> diff);

// Decodes the whole of `encoded` into `out`, which must come out exactly
// `decoded_length` bytes. False for a malformed block, one that decodes to
// another length, or one that runs past `decoded_length`.
// Throws std::bad_alloc when `out` cannot hold the result.
[[nodiscard]] bool DecodeDiffRuns(std::span<const unsigned char> encoded, uint64_t decoded_length,
                                  std::vector<unsigned char>* out);

// Checks the run-coded block of `encoded_length` bytes at `offset` of
// `fd` (read through pread) before anything is made from it: well formed,
// and decoding to exactly `decoded_length` bytes. Appliers call it first so
// that a malformed block writes nothing, as DecodeDiffRuns does.
// OK, ERR_READ, ERR_PATCH_MEMORY or ERR_PATCH_FORMAT.
[[nodiscard]] int CheckDiffRuns(int fd, uint64_t offset, uint64_t encoded_length,
                                uint64_t decoded_length);

// The decoded bytes of a run-coded block read through `encoded` (which
// holds exactly `encoded_length` bytes), offered as SequentialReader
// offers plain ones. Zeros come from a constant buffer, literals straight
// from the reader.
class DiffRunReader {
 public:
  DiffRunReader(SequentialReader* encoded, uint64_t encoded_length)
      : encoded_(encoded), encoded_left_(encoded_length) {}

  // As SequentialReader::Peek, plus ERR_PATCH_FORMAT when the block is
  // malformed or ends before `count` bytes.
  int Peek(size_t count, const unsigned char** bytes, size_t* available);
  // Takes `count` bytes, no more than the last Peek offered.
  void Skip(size_t count);
  // True when every run has been taken and no encoded byte is left.
  bool AtEnd() const { return zeros_left_ == 0 && literals_left_ == 0 && encoded_left_ == 0; }

 private:
  int ReadCount(uint32_t* value);
  int NextRun();

  SequentialReader* encoded_;
  uint64_t encoded_left_;  // encoded bytes not yet taken from the reader
  uint32_t zeros_left_ = 0;
  uint32_t literals_left_ = 0;
};

}  // namespace zdelta
