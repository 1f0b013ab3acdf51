// SPDX-License-Identifier: MIT
// Encoders of archive items for the tools that make archives: bzip2 (what
// every updater reads), xz and zstd (what this updater reads too), in
// memory piece by piece, or a whole file into another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

enum class ItemCodec { kBzip2, kXz, kZstd };

// "bzip2", "xz" or "zstd"; false for anything else.
bool ParseItemCodec(std::string_view name, ItemCodec* codec);
const char* ItemCodecName(ItemCodec codec);

// Receives encoded bytes in order; returns false to stop the encoding.
using EncodedSink = std::function<bool(const unsigned char* data, size_t size)>;

// How the data that follows is best modelled (xz only; the other codecs
// ignore it).
struct SectionModel {
  // Machine code of x86-64: the branch filter (BCJ) goes in front.
  bool x86_code = false;
  // Records of this many bytes (1, 2, 4, 8, 16): the positions' low bits
  // become part of the model's context.
  unsigned record_size = 1;
};

struct EncoderSettings {
  ItemCodec codec = ItemCodec::kBzip2;
  // Exactly the number of bytes that will be written: the xz dictionary
  // and the zstd window are no larger than needed for them, and never
  // above 64 MiB, so the updater's memory stays predictable.
  uint64_t input_size = 0;
  SectionModel first_section;
};

class ItemEncoder {
 public:
  virtual ~ItemEncoder() = default;
  virtual bool Write(const unsigned char* data, size_t size) = 0;
  // Data of a different kind follows. bzip2 ends its block, so the sort
  // does not mix the kinds; xz flushes and adopts `next`, keeping its
  // dictionary where the filters stay (only the literal model changes) and
  // starting a new block where they do not; zstd goes on as it is.
  virtual bool EndSection(const SectionModel& next) = 0;
  // Ends the data. Nothing may be written afterwards.
  virtual bool Finish() = 0;
};

// Null when the library cannot set up the encoder (out of memory).
std::unique_ptr<ItemEncoder> MakeItemEncoder(const EncoderSettings& settings, EncodedSink sink);

// `data` encoded whole into `out`; false when memory runs out.
bool EncodeBytes(std::span<const unsigned char> data, const EncoderSettings& settings,
                 std::vector<unsigned char>* out);

// True for an ELF file of x86-64 machine code.
bool IsX86_64Elf(std::span<const unsigned char> data);

// The item for a file's contents. For xz an x86-64 ELF file is encoded
// with and without the branch filter, and the smallest of that, the bzip2
// and the zstd item is kept.
bool EncodeFileContents(std::span<const unsigned char> data, ItemCodec codec,
                        std::vector<unsigned char>* out);

// Encodes the file `source` into `destination` (created or truncated) with
// EncodeFileContents. Returns 0, or -1 with errno-style detail written to
// `error` (may be null) when anything fails; a failed destination is
// removed.
int compress_file(const char* source, const char* destination, ItemCodec codec,
                  char* error = nullptr, int error_size = 0);
