// SPDX-License-Identifier: MIT
// The item encoders over libbz2, liblzma and libzstd.
#include "archive/item_encoder.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/raii.h"
#include "common/text_records.h"

namespace {

// Each Run call keeps one output buffer of this size on its stack and hands the buffer to the sink
// whenever it is not empty.
constexpr size_t kOutChunk = 256 * 1024;
constexpr int kBzip2BlockSize = 9;
constexpr uint32_t kXzPreset = 9 | LZMA_PRESET_EXTREME;
constexpr uint64_t kMinDictionary = 4096;  // liblzma's smallest
// Equal to kMaxItemWindow in item_decoder.h, so no dictionary chosen here goes above what the
// decoder accepts.
constexpr uint64_t kMaxDictionary = uint64_t{64} << 20;
constexpr int kZstdLevel = 19;

class Bzip2Encoder : public ItemEncoder {
 public:
  // If libbz2 cannot start, ready_ stays false; Ready then turns the encoder into a null result.
  explicit Bzip2Encoder(EncodedSink sink) : sink_(std::move(sink)) {
    ready_ = BZ2_bzCompressInit(&stream_, kBzip2BlockSize, 0, 0) == BZ_OK;
  }
  ~Bzip2Encoder() override {
    if (ready_) BZ2_bzCompressEnd(&stream_);
  }
  bool ready() const { return ready_; }

  bool Write(const unsigned char* data, size_t size) override {
    return size == 0 || Run(BZ_RUN, data, size);
  }
  // bzip2 has no per-section settings, so a section end only flushes the current block.
  bool EndSection(const SectionModel&) override { return Run(BZ_FLUSH, nullptr, 0); }
  bool Finish() override { return Run(BZ_FINISH, nullptr, 0); }

 private:
  // Feeds `data` with `action` until libbz2 has taken it all (and, for a
  // flush or finish, written everything out), passing the output on.
  bool Run(int action, const unsigned char* data, size_t size) {
    if (!ready_) return false;
    unsigned char out[kOutChunk];
    while (true) {
      // avail_in is unsigned, so at most UINT_MAX bytes go in per pass, and the loop feeds in the
      // rest. For example, 5 GiB of input takes at least two passes.
      const unsigned int piece = static_cast<unsigned int>(std::min<size_t>(size, UINT_MAX));
      stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
      stream_.avail_in = piece;
      stream_.next_out = reinterpret_cast<char*>(out);
      stream_.avail_out = kOutChunk;
      const int rv = BZ2_bzCompress(&stream_, action);
      // libbz2 reports every failure, a call made in the wrong order included, as a negative code.
      if (rv < 0) return false;
      const size_t taken = piece - stream_.avail_in;
      data += taken;
      size -= taken;
      const size_t produced = kOutChunk - stream_.avail_out;
      if (produced > 0 && !sink_(out, produced)) return false;
      // BZ_RUN is done once all input is taken. BZ_FINISH is done at BZ_STREAM_END. BZ_FLUSH is
      // done when libbz2 returns BZ_RUN_OK rather than BZ_FLUSH_OK, which means flushed output is
      // still waiting.
      const bool done = action == BZ_RUN
                            ? size == 0
                            : (action == BZ_FINISH ? rv == BZ_STREAM_END : rv == BZ_RUN_OK);
      if (done) return true;
    }
  }

  EncodedSink sink_;
  bz_stream stream_{};
  bool ready_ = false;
};

// The smallest power of two that holds `size`, within liblzma's and our
// bounds.
uint32_t DictionaryFor(uint64_t size) {
  // Examples: size 0 gives 1, which is raised to 4096. Size 3000 gives 4096. Size 100000 gives
  // 131072. Size 200 MiB rounds up to 256 MiB and is capped at 64 MiB.
  return static_cast<uint32_t>(std::clamp<uint64_t>(std::bit_ceil(std::max<uint64_t>(size, 1)),
                                                    kMinDictionary, kMaxDictionary));
}

class XzEncoder : public ItemEncoder {
 public:
  XzEncoder(const EncoderSettings& settings, EncodedSink sink) : sink_(std::move(sink)) {
    // lzma_lzma_preset returns true on failure; ready_ then stays false and Ready drops the
    // encoder.
    if (lzma_lzma_preset(&lzma2_, kXzPreset)) return;
    lzma2_.dict_size = DictionaryFor(settings.input_size);
    // Builds filters_ for the first section before the stream encoder reads the chain.
    Model(settings.first_section);
    ready_ = lzma_stream_encoder(&stream_, filters_, LZMA_CHECK_CRC32) == LZMA_OK;
  }
  ~XzEncoder() override { lzma_end(&stream_); }
  bool ready() const { return ready_; }

  bool Write(const unsigned char* data, size_t size) override { return Run(LZMA_RUN, data, size); }
  bool EndSection(const SectionModel& next) override {
    // Only lc, lp and pb may change without a new block; the dictionary
    // then carries over.
    const bool same_filters = next.x86_code == model_.x86_code;
    // When the x86 filter is added or dropped, a full flush ends the block, so the new filter
    // chain starts a fresh one. Otherwise a sync flush keeps the block going.
    if (!Run(same_filters ? LZMA_SYNC_FLUSH : LZMA_FULL_FLUSH, nullptr, 0)) return false;
    Model(next);
    return lzma_filters_update(&stream_, filters_) == LZMA_OK;
  }
  bool Finish() override { return Run(LZMA_FINISH, nullptr, 0); }

 private:
  void Model(const SectionModel& model) {
    model_ = model;
    // The trailing zero bits of the record size, capped at 4, become lp and pb. A record size of 8
    // gives lp 3, pb 3 and lc 0. A size of 12 gives 2. A size of 0 or an odd size gives 0, which
    // keeps the preset's default lc and pb.
    const unsigned bits =
        std::min(4u, static_cast<unsigned>(std::countr_zero(std::max(model.record_size, 1u))));
    lzma2_.lp = bits;
    lzma2_.pb = bits ? bits : LZMA_PB_DEFAULT;
    lzma2_.lc = bits ? 0 : LZMA_LC_DEFAULT;
    size_t n = 0;
    // The chain is the optional x86 filter, then LZMA2, then the terminator, so three slots are
    // always enough.
    if (model.x86_code) filters_[n++] = {LZMA_FILTER_X86, nullptr};
    filters_[n++] = {LZMA_FILTER_LZMA2, &lzma2_};
    filters_[n] = {LZMA_VLI_UNKNOWN, nullptr};
  }

  bool Run(lzma_action action, const unsigned char* data, size_t size) {
    if (!ready_) return false;
    // A run with no input has nothing to encode, so it returns without calling liblzma.
    if (action == LZMA_RUN && size == 0) return true;
    unsigned char out[kOutChunk];
    stream_.next_in = data;
    stream_.avail_in = size;
    while (true) {
      stream_.next_out = out;
      stream_.avail_out = kOutChunk;
      const lzma_ret rv = lzma_code(&stream_, action);
      if (rv != LZMA_OK && rv != LZMA_STREAM_END) return false;
      const size_t produced = kOutChunk - stream_.avail_out;
      if (produced > 0 && !sink_(out, produced)) return false;
      // LZMA_RUN is done once all input is taken. A flush or finish is done only when liblzma
      // returns LZMA_STREAM_END; until then the loop drains more output.
      if (action == LZMA_RUN ? stream_.avail_in == 0 : rv == LZMA_STREAM_END) return true;
    }
  }

  EncodedSink sink_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  lzma_options_lzma lzma2_{};
  lzma_filter filters_[3] = {};
  SectionModel model_;
  bool ready_ = false;
};

class ZstdEncoder : public ItemEncoder {
 public:
  ZstdEncoder(const EncoderSettings& settings, EncodedSink sink)
      : sink_(std::move(sink)), context_(ZSTD_createCCtx()) {
    // A null context leaves ready_ false, so Ready drops the encoder.
    if (!context_) return;
    // With the size known the window is no larger than the data needs; the
    // level's own window is below the 64 MiB bound.
    ready_ = !ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, kZstdLevel)) &&
             !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context_, settings.input_size)) &&
             // Without the frame's checksum a damaged literal decodes
             // silently into wrong bytes.
             !ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1));
  }
  ~ZstdEncoder() override { ZSTD_freeCCtx(context_); }
  bool ready() const { return ready_; }

  bool Write(const unsigned char* data, size_t size) override {
    return size == 0 || Run(ZSTD_e_continue, data, size);
  }
  // zstd uses no section settings, so this does nothing. It returns ready_ so that an encoder that
  // never started still fails.
  bool EndSection(const SectionModel&) override { return ready_; }
  bool Finish() override { return Run(ZSTD_e_end, nullptr, 0); }

 private:
  bool Run(ZSTD_EndDirective directive, const unsigned char* data, size_t size) {
    if (!ready_) return false;
    unsigned char out[kOutChunk];
    ZSTD_inBuffer input = {data, size, 0};
    while (true) {
      ZSTD_outBuffer output = {out, kOutChunk, 0};
      const size_t rv = ZSTD_compressStream2(context_, &output, &input, directive);
      if (ZSTD_isError(rv)) return false;
      if (output.pos > 0 && !sink_(out, output.pos)) return false;
      // Continuing is done once all input is taken. Ending is done when rv reaches 0, meaning the
      // frame is fully flushed; otherwise another buffer is drained.
      if (directive == ZSTD_e_continue ? input.pos == input.size : rv == 0) return true;
    }
  }

  EncodedSink sink_;
  ZSTD_CCtx* context_;
  bool ready_ = false;
};

template <typename Encoder>
std::unique_ptr<ItemEncoder> Ready(std::unique_ptr<Encoder> encoder) {
  if (!encoder->ready()) return nullptr;
  return encoder;
}

void SetError(char* error, int error_size, const char* what, const char* path, int err) {
  if (!error || error_size <= 0) return;
  if (err) {
    snprintf(error, static_cast<size_t>(error_size), "%s: %s: %s", what, path, strerror(err));
  } else {
    snprintf(error, static_cast<size_t>(error_size), "%s: %s", what, path);
  }
}

}  // namespace

// Only the exact names that ItemCodecName returns match. An unknown name returns false and leaves
// *codec unchanged.
bool ParseItemCodec(std::string_view name, ItemCodec* codec) {
  for (ItemCodec candidate : {ItemCodec::kBzip2, ItemCodec::kXz, ItemCodec::kZstd}) {
    if (name == ItemCodecName(candidate)) {
      *codec = candidate;
      return true;
    }
  }
  return false;
}

// Any value other than kXz or kZstd is named "bzip2", the same fallback that MakeItemEncoder uses.
const char* ItemCodecName(ItemCodec codec) {
  switch (codec) {
    case ItemCodec::kXz:
      return "xz";
    case ItemCodec::kZstd:
      return "zstd";
    case ItemCodec::kBzip2:
      break;
  }
  return "bzip2";
}

// Returns null when the chosen library cannot be set up; any codec value that is not listed gets
// the bzip2 encoder.
std::unique_ptr<ItemEncoder> MakeItemEncoder(const EncoderSettings& settings, EncodedSink sink) {
  switch (settings.codec) {
    case ItemCodec::kXz:
      return Ready(std::make_unique<XzEncoder>(settings, std::move(sink)));
    case ItemCodec::kZstd:
      return Ready(std::make_unique<ZstdEncoder>(settings, std::move(sink)));
    case ItemCodec::kBzip2:
      break;
  }
  return Ready(std::make_unique<Bzip2Encoder>(std::move(sink)));
}

bool EncodeBytes(std::span<const unsigned char> data, const EncoderSettings& settings,
                 std::vector<unsigned char>* out) {
  // Clears the output first, so it holds only this run's bytes. After a failure it may hold a
  // partial encoding.
  out->clear();
  std::unique_ptr<ItemEncoder> encoder =
      MakeItemEncoder(settings, [out](const unsigned char* bytes, size_t size) {
        out->insert(out->end(), bytes, bytes + size);
        return true;
      });
  return encoder && encoder->Write(data.data(), data.size()) && encoder->Finish();
}

bool IsX86_64Elf(std::span<const unsigned char> data) {
  constexpr unsigned char kElf64LittleEndian[] = {0x7f, 'E', 'L', 'F', 2, 1};
  constexpr size_t kMachineOffset = 18;
  constexpr unsigned kMachineX86_64 = 62;
  // Needs at least 20 bytes. The 16-bit machine field at offset 18 is read little-endian, so the
  // bytes 62, 0 give 62.
  return data.size() > kMachineOffset + 1 &&
         std::equal(std::begin(kElf64LittleEndian), std::end(kElf64LittleEndian), data.begin()) &&
         (data[kMachineOffset] | data[kMachineOffset + 1] << 8) == kMachineX86_64;
}

bool EncodeFileContents(std::span<const unsigned char> data, ItemCodec codec,
                        std::vector<unsigned char>* out) {
  EncoderSettings settings;
  settings.codec = codec;
  settings.input_size = data.size();
  // The plain encoding in the requested codec is kept as is, unless the codec is xz.
  if (!EncodeBytes(data, settings, out)) return false;
  if (codec != ItemCodec::kXz) return true;
  std::vector<unsigned char> candidate;
  // The x86 filter is tried only on x86-64 ELF data. A candidate replaces the current result only
  // when it is strictly smaller, so ties keep the earlier one.
  if (IsX86_64Elf(data)) {
    settings.first_section.x86_code = true;
    if (!EncodeBytes(data, settings, &candidate)) return false;
    if (candidate.size() < out->size()) out->swap(candidate);
  }
  // Some files (short texts, long runs) come out smaller in bzip2 or
  // zstd, which every updater that reads xz items reads too.
  for (ItemCodec other : {ItemCodec::kBzip2, ItemCodec::kZstd}) {
    // The order of preference on equal sizes is plain xz, then filtered xz, then bzip2, then zstd.
    // EncodeBytes clears candidate on each reuse.
    settings.codec = other;
    if (!EncodeBytes(data, settings, &candidate)) return false;
    if (candidate.size() < out->size()) out->swap(candidate);
  }
  return true;
}

int compress_file(const char* source, const char* destination, ItemCodec codec, char* error,
                  int error_size) {
  std::vector<unsigned char> data, encoded;
  if (!ReadWholeFile(source, &data)) {
    SetError(error, error_size, "cannot read", source, errno);
    return -1;
  }
  if (!EncodeFileContents(data, codec, &encoded)) {
    // Any encoding failure is reported as ENOMEM, whatever its cause.
    SetError(error, error_size, "cannot compress", source, ENOMEM);
    return -1;
  }
  UniqueFile out(fopen(destination, "wb"));
  if (!out) {
    SetError(error, error_size, "cannot create", destination, errno);
    return -1;
  }
  // Clears errno, so a short write that sets none is reported as EIO.
  errno = 0;
  const bool written = fwrite(encoded.data(), 1, encoded.size(), out.get()) == encoded.size();
  // The close is checked because buffered bytes are written only then. release() keeps UniqueFile
  // from closing the file a second time.
  if (written && fclose(out.release()) == 0) return 0;
  SetError(error, error_size, "cannot write", destination, errno ? errno : EIO);
  // Closes the destination if it is still held, then removes the partial file so no truncated
  // output is left behind.
  out.reset();
  remove(destination);
  return -1;
}
