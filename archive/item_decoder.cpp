// SPDX-License-Identifier: MIT
// The three item decoders over libbz2, liblzma and libzstd, and the loop
// that feeds one of them from the archive.
#include "archive/item_decoder.h"

#include <bzlib.h>
#include <lzma.h>
// For the frame header and the decoder's memory estimate.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "common/errors.h"
#include "common/update_log.h"

namespace {

constexpr unsigned char kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr unsigned char kZstdMagic[] = {0x28, 0xB5, 0x2F, 0xFD};
// liblzma needs a little beside the dictionary.
constexpr uint64_t kXzMemoryLimit = kMaxItemWindow + (uint64_t{8} << 20);
// What an xz decoder may take without asking: small dictionaries.
constexpr uint64_t kXzFreeMemory = uint64_t{1} << 20;
constexpr int kZstdWindowLogMax = 26;  // 64 MiB
static_assert(uint64_t{1} << kZstdWindowLogMax == kMaxItemWindow);

bool StartsWith(const unsigned char* head, size_t head_size, const unsigned char* magic,
                size_t magic_size) {
  return head_size >= magic_size && memcmp(head, magic, magic_size) == 0;
}

// Hands at most UINT_MAX bytes to the libraries whose counters are unsigned.
unsigned int Clamp(size_t size) {
  return static_cast<unsigned int>(std::min<size_t>(size, UINT_MAX));
}

class Bzip2Decoder : public ItemDecoder {
 public:
  Bzip2Decoder() { ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK; }
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&stream_);
  }
  bool ready() const { return ready_; }
  const char* WindowKind() const override { return "dictionary"; }

  Status Decode(const unsigned char** in, size_t* in_size, bool, unsigned char* out,
                size_t out_size, size_t* produced) override {
    *produced = 0;
    if (memory_ == 0) memory_ = BlockMemory(*in, *in_size);
    if (Need(memory_) == Status::kNeedsMemory) return Status::kNeedsMemory;
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(*in));
    stream_.avail_in = Clamp(*in_size);
    stream_.next_out = reinterpret_cast<char*>(out);
    stream_.avail_out = Clamp(out_size);
    const unsigned int offered = stream_.avail_in;
    const unsigned int room = stream_.avail_out;
    const int rv = BZ2_bzDecompress(&stream_);
    *in += offered - stream_.avail_in;
    *in_size -= offered - stream_.avail_in;
    *produced = room - stream_.avail_out;
    if (rv == BZ_STREAM_END) return Status::kEnd;
    return rv == BZ_OK ? Status::kMore : Status::kError;
  }

 private:
  // libbz2 takes four bytes per byte of the block size the stream's
  // header names ("BZh1" to "BZh9", 100 kB each) for its block, and a
  // little beside; a header that names none fails in the library.
  static uint64_t BlockMemory(const unsigned char* head, size_t size) {
    const unsigned level = size >= 4 && head[3] >= '1' && head[3] <= '9' ? head[3] - '0' : 9;
    return uint64_t{400000} * level + (uint64_t{64} << 10);
  }

  bz_stream stream_ = {};
  bool ready_ = false;
  uint64_t memory_ = 0;
};

class XzDecoder : public ItemDecoder {
 public:
  // One stream only: bytes after its end are not part of the item's data,
  // as with bzip2.
  XzDecoder() { ready_ = lzma_stream_decoder(&stream_, kXzFreeMemory, 0) == LZMA_OK; }
  ~XzDecoder() override { lzma_end(&stream_); }
  bool ready() const { return ready_; }
  const char* WindowKind() const override { return "dictionary"; }

  Status Decode(const unsigned char** in, size_t* in_size, bool, unsigned char* out,
                size_t out_size, size_t* produced) override {
    stream_.next_in = *in;
    stream_.avail_in = *in_size;
    stream_.next_out = out;
    stream_.avail_out = out_size;
    const lzma_ret rv = lzma_code(&stream_, LZMA_RUN);
    *in = stream_.next_in;
    *in_size = stream_.avail_in;
    *produced = out_size - stream_.avail_out;
    if (rv == LZMA_STREAM_END) return Status::kEnd;
    // A block header asked for more than the limit; liblzma goes on once
    // the limit is raised.
    if (rv == LZMA_MEMLIMIT_ERROR) {
      const uint64_t needed = lzma_memusage(&stream_);
      if (needed <= kXzMemoryLimit) return Need(needed);
      // The decoder's own few kilobytes beside the dictionary are dropped,
      // so that the figure is the dictionary the block header names.
      return RefuseWindow(needed & ~((uint64_t{1} << 20) - 1));
    }
    return rv == LZMA_OK ? Status::kMore : Status::kError;
  }

 private:
  void OnGrant(uint64_t bytes) override {
    lzma_memlimit_set(&stream_, std::max(bytes, kXzFreeMemory));
  }

  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool ready_ = false;
};

class ZstdDecoder : public ItemDecoder {
 public:
  ZstdDecoder() : context_(ZSTD_createDCtx()) {
    ready_ = context_ && !ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax,
                                                              kZstdWindowLogMax));
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }
  bool ready() const { return ready_; }

  // The item is every frame up to its last byte; it is complete when the
  // input ends exactly at the end of a frame with nothing left to flush.
  Status Decode(const unsigned char** in, size_t* in_size, bool input_ends, unsigned char* out,
                size_t out_size, size_t* produced) override {
    *produced = 0;
    if (!frame_open_) {
      if (const uint64_t window = AskedWindow(*in, *in_size); window > kMaxItemWindow) {
        return RefuseWindow(window);
      }
      if (Need(FrameMemory(*in, *in_size, input_ends)) == Status::kNeedsMemory) {
        return Status::kNeedsMemory;
      }
    }
    ZSTD_inBuffer input = {*in, *in_size, 0};
    ZSTD_outBuffer output = {out, out_size, 0};
    const size_t rv = ZSTD_decompressStream(context_, &output, &input);
    *in += input.pos;
    *in_size -= input.pos;
    *produced = output.pos;
    if (ZSTD_isError(rv)) return Status::kError;
    frame_open_ = rv != 0;
    if (input_ends && *in_size == 0 && !frame_open_) return Status::kEnd;
    return Status::kMore;
  }

 private:
  // The window the frame that starts at `data` declares, when its header is
  // whole and readable, else 0.
  static uint64_t AskedWindow(const unsigned char* data, size_t size) {
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, data, size) != 0) return 0;
    return header.frameType == ZSTD_skippableFrame ? 0 : header.windowSize;
  }

  // The memory for the frame that starts at `data`. A header cut by the
  // end of the read buffer counts as the largest window allowed; one that
  // is damaged or asks for more than allowed fails in the library.
  static uint64_t FrameMemory(const unsigned char* data, size_t size, bool input_ends) {
    ZSTD_frameHeader header;
    const size_t rv = ZSTD_getFrameHeader(&header, data, size);
    if (ZSTD_isError(rv)) return 0;
    if (rv > 0) return input_ends ? 0 : ZSTD_estimateDStreamSize(kMaxItemWindow);
    if (header.frameType == ZSTD_skippableFrame || header.windowSize > kMaxItemWindow) return 0;
    return ZSTD_estimateDStreamSize_fromFrame(data, size);
  }

  ZSTD_DCtx* context_;
  bool ready_ = false;
  bool frame_open_ = false;
};

template <typename Decoder>
std::unique_ptr<ItemDecoder> Ready(std::unique_ptr<Decoder> decoder) {
  if (!decoder->ready()) return nullptr;
  return decoder;
}

}  // namespace

std::unique_ptr<ItemDecoder> MakeItemDecoder(const unsigned char* head, size_t head_size) {
  if (StartsWith(head, head_size, kXzMagic, sizeof(kXzMagic))) {
    return Ready(std::make_unique<XzDecoder>());
  }
  if (StartsWith(head, head_size, kZstdMagic, sizeof(kZstdMagic))) {
    return Ready(std::make_unique<ZstdDecoder>());
  }
  return Ready(std::make_unique<Bzip2Decoder>());
}

int DecodeItem(KabArchive* archive, const KabItem* item, std::mutex* read_lock,
               const DecodeBuffers& buffers, const DecodedSink& sink, const MemoryGate& gate) {
  if (item->length == 0) return ERR_EMPTY_CONTENT;
  std::unique_ptr<ItemDecoder> decoder;
  uint32_t consumed = 0;
  const unsigned char* in = buffers.in;
  size_t in_size = 0;
  while (true) {
    if (consumed < item->length && in_size == 0) {
      int n;
      {
        std::lock_guard lock(*read_lock);
        n = kab_read(archive, item, static_cast<int32_t>(consumed),
                     reinterpret_cast<char*>(buffers.in),
                     static_cast<int32_t>(std::min<size_t>(buffers.in_size, INT32_MAX)));
      }
      if (n <= 0) return ERR_READ;
      consumed += static_cast<uint32_t>(n);
      in = buffers.in;
      in_size = static_cast<size_t>(n);
    }
    if (!decoder) {
      decoder = MakeItemDecoder(in, in_size);
      if (!decoder) return ERR_DECOMPRESS;
    }
    const bool input_ends = consumed == item->length;
    size_t produced = 0;
    const ItemDecoder::Status status =
        decoder->Decode(&in, &in_size, input_ends, buffers.out, buffers.out_size, &produced);
    if (status == ItemDecoder::Status::kError) {
      if (const uint64_t window = decoder->WindowRefused()) {
        constexpr uint64_t kMiB = uint64_t{1} << 20;
        LOG("item %s needs a %llu MiB %s; the limit is %llu MiB", item->name,
            static_cast<unsigned long long>((window + kMiB - 1) / kMiB), decoder->WindowKind(),
            static_cast<unsigned long long>(kMaxItemWindow / kMiB));
      }
      return ERR_DECOMPRESS;
    }
    if (produced > 0) {
      const int rv = sink(buffers.out, produced);
      if (rv != OK) return rv;
    }
    if (status == ItemDecoder::Status::kEnd) return OK;
    if (status == ItemDecoder::Status::kNeedsMemory) {
      const int rv = gate ? gate(decoder->MemoryNeeded()) : OK;
      if (rv != OK) return rv;
      decoder->GrantMemory();
      continue;
    }
    // Every item byte handed over and still no end: the data was cut short.
    if (input_ends && in_size == 0 && produced == 0) return ERR_DECOMPRESS;
  }
}

bool DecodeBuffer(const unsigned char* data, size_t size, const DecodedSink& sink) {
  std::unique_ptr<ItemDecoder> decoder = MakeItemDecoder(data, size);
  if (!decoder) return false;
  std::vector<unsigned char> out(256 * 1024);
  while (true) {
    size_t produced = 0;
    const ItemDecoder::Status status =
        decoder->Decode(&data, &size, true, out.data(), out.size(), &produced);
    if (status == ItemDecoder::Status::kError) return false;
    if (produced > 0 && sink(out.data(), produced) != OK) return false;
    if (status == ItemDecoder::Status::kEnd) return size == 0;
    if (status == ItemDecoder::Status::kNeedsMemory) {
      decoder->GrantMemory();
      continue;
    }
    if (size == 0 && produced == 0) return false;
  }
}
