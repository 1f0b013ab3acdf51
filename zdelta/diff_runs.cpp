// SPDX-License-Identifier: MIT
#include "zdelta/diff_runs.h"

#include <algorithm>

#include "common/errors.h"

namespace zdelta {
namespace {

// Five groups of seven bits give 35 bits, enough for any 32-bit count.
constexpr size_t kMaxCountBytes = 5;

// `value` in LEB128 at `out`; the number of bytes written.
size_t PutCount(uint32_t value, unsigned char* out) {
  size_t n = 0;
  // Low seven bits first, with the high bit set on every byte but the last: 300 becomes 0xAC 0x02.
  while (value >= 0x80) {
    out[n++] = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<unsigned char>(value);
  return n;
}

// The LEB128 count at `bytes[*at]`, advancing `*at`. False when it is
// truncated, longer than five bytes or above 32 bits.
bool GetCount(std::span<const unsigned char> bytes, size_t* at, uint32_t* value) {
  uint64_t result = 0;
  for (size_t i = 0; i < kMaxCountBytes; ++i) {
    if (*at >= bytes.size()) return false;
    const unsigned char byte = bytes[(*at)++];
    // A fifth byte can carry bits above bit 31, which the check below refuses.
    result |= uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      if (result > UINT32_MAX) return false;
      *value = static_cast<uint32_t>(result);
      return true;
    }
  }
  // Five bytes that all set the continuation bit are refused.
  return false;
}

// Zeros handed out by DiffRunReader; any size works, larger means fewer calls.
constexpr size_t kZerosSize = 64 << 10;
const unsigned char kZeros[kZerosSize] = {};

}  // namespace

bool DiffRunEncoder::Put(const unsigned char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const unsigned char byte = bytes[i];
    // Before any literal, zeros are only counted, so a run of zeros costs nothing until a nonzero
    // byte or Finish ends it.
    if (literals_.empty()) {
      if (byte == 0) {
        ++pending_zeros_;
        continue;
      }
      trailing_zeros_ = 0;
      literals_.push_back(byte);
      continue;
    }
    literals_.push_back(byte);
    trailing_zeros_ = byte == 0 ? trailing_zeros_ + 1 : 0;
    // Eight zeros in a row end the literals: the bytes before them go out as one run, and the
    // eight zeros become the leading zeros of the next. Literal "A" then eight zeros gives the run
    // (0 zeros, 1 literal) and pending_zeros_ 8.
    if (trailing_zeros_ == kZerosEndingLiterals) {
      if (!EmitRun(literals_.size() - kZerosEndingLiterals)) return false;
      pending_zeros_ = kZerosEndingLiterals;
    } else if (literals_.size() == kMaxLiterals) {
      if (!EmitRun(literals_.size())) return false;
    }
  }
  return true;
}

bool DiffRunEncoder::Finish() {
  // Empty input writes no run at all, since a run of neither zeros nor literals is invalid.
  if (literals_.empty() && pending_zeros_ == 0) return true;
  // Literals may still end in up to seven zeros, which stay literal; pending zeros alone make a
  // run with no literals.
  return EmitRun(literals_.size());
}

// Writes pending_zeros_ and the first `literal_count` bytes of literals_ as
// one run, and starts afresh. Block lengths are 32-bit, so the counts fit.
bool DiffRunEncoder::EmitRun(size_t literal_count) {
  unsigned char counts[2 * kMaxCountBytes];
  size_t n = PutCount(static_cast<uint32_t>(pending_zeros_), counts);
  n += PutCount(static_cast<uint32_t>(literal_count), counts + n);
  const bool ok =
      sink_(counts, n) && (literal_count == 0 || sink_(literals_.data(), literal_count));
  written_ += n + literal_count;
  pending_zeros_ = 0;
  // The state is reset even when the sink refused, so the encoder starts afresh either way.
  literals_.clear();
  trailing_zeros_ = 0;
  return ok;
}

std::vector<unsigned char> EncodeDiffRuns(std::span<const unsigned char> diff) {
  std::vector<unsigned char> out;
  DiffRunEncoder encoder([&out](const unsigned char* bytes, size_t size) {
    out.insert(out.end(), bytes, bytes + size);
    return true;
  });
  (void)encoder.Put(diff.data(), diff.size());  // the sink never refuses
  (void)encoder.Finish();
  return out;
}

uint64_t DiffRunsLength(std::span<const unsigned char> diff) {
  DiffRunEncoder encoder([](const unsigned char*, size_t) { return true; });
  (void)encoder.Put(diff.data(), diff.size());  // the sink never refuses
  (void)encoder.Finish();
  return encoder.written();
}

bool DecodeDiffRuns(std::span<const unsigned char> encoded, uint64_t decoded_length,
                    std::vector<unsigned char>* out) {
  out->clear();
  // Reserving the declared length is where an oversized `decoded_length` throws std::bad_alloc.
  out->reserve(decoded_length);
  size_t at = 0;
  while (at < encoded.size()) {
    uint32_t zeros, literals;
    if (!GetCount(encoded, &at, &zeros) || !GetCount(encoded, &at, &literals)) return false;
    // An empty run, literals beyond the encoded bytes left, or a run past `decoded_length` is
    // refused before anything is appended; the sum is 64-bit so two 32-bit counts cannot wrap.
    if ((zeros == 0 && literals == 0) || literals > encoded.size() - at ||
        uint64_t{zeros} + literals > decoded_length - out->size()) {
      return false;
    }
    out->insert(out->end(), zeros, 0);
    out->insert(out->end(), encoded.begin() + at, encoded.begin() + at + literals);
    at += literals;
  }
  // Running out of encoded bytes before `decoded_length` is reached is refused too.
  return out->size() == decoded_length;
}

int DiffRunReader::ReadCount(uint32_t* value) {
  uint64_t result = 0;
  for (size_t i = 0; i < kMaxCountBytes; ++i) {
    // encoded_left_ stops a count from being read past the end of the block, even when the reader
    // holds more.
    if (encoded_left_ == 0) return ERR_PATCH_FORMAT;
    unsigned char byte;
    if (const int rv = encoded_->ReadExact(&byte, 1); rv != OK) return rv;
    --encoded_left_;
    result |= uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      if (result > UINT32_MAX) return ERR_PATCH_FORMAT;
      *value = static_cast<uint32_t>(result);
      return OK;
    }
  }
  return ERR_PATCH_FORMAT;
}

int DiffRunReader::NextRun() {
  int rv = ReadCount(&zeros_left_);
  if (rv == OK) rv = ReadCount(&literals_left_);
  if (rv != OK) return rv;
  if (zeros_left_ == 0 && literals_left_ == 0) return ERR_PATCH_FORMAT;
  // Literals that the encoded bytes left cannot hold are refused before any of them is offered.
  if (literals_left_ > encoded_left_) return ERR_PATCH_FORMAT;
  return OK;
}

int DiffRunReader::Peek(size_t count, const unsigned char** bytes, size_t* available) {
  // A new run header is read only once the previous run is used up, so a Peek can return the next
  // run's bytes.
  if (zeros_left_ == 0 && literals_left_ == 0) {
    if (const int rv = NextRun(); rv != OK) return rv;
  }
  if (zeros_left_ > 0) {
    *bytes = kZeros;
    *available = std::min({count, size_t{zeros_left_}, kZerosSize});
    return OK;
  }
  // Literals are capped at the run's remaining count, so the next run's counts are never offered
  // as data.
  return encoded_->Peek(std::min(count, size_t{literals_left_}), bytes, available);
}

void DiffRunReader::Skip(size_t count) {
  // One Peek offers only zeros or only literals, so the branch taken here matches what that Peek
  // offered.
  if (zeros_left_ > 0) {
    zeros_left_ -= static_cast<uint32_t>(count);
    return;
  }
  encoded_->Skip(count);
  literals_left_ -= static_cast<uint32_t>(count);
  encoded_left_ -= count;
}

int CheckDiffRuns(int fd, uint64_t offset, uint64_t encoded_length, uint64_t decoded_length) {
  // A 64 KiB buffer; ok() false means it could not be had, hence ERR_PATCH_MEMORY.
  SequentialReader encoded(fd, offset, encoded_length, 64 << 10);
  if (!encoded.ok()) return ERR_PATCH_MEMORY;
  DiffRunReader runs(&encoded, encoded_length);
  // Every decoded byte is peeked and skipped without being kept, so the check needs no memory for
  // the block; the cap matters only where size_t is narrower than 64 bits.
  for (uint64_t left = decoded_length; left > 0;) {
    const unsigned char* bytes;
    size_t available;
    const int rv =
        runs.Peek(static_cast<size_t>(std::min<uint64_t>(left, SIZE_MAX)), &bytes, &available);
    if (rv != OK) return rv;
    runs.Skip(available);
    left -= available;
  }
  // A run left unfinished or encoded bytes left over after `decoded_length` bytes are refused.
  return runs.AtEnd() ? OK : ERR_PATCH_FORMAT;
}

}  // namespace zdelta
