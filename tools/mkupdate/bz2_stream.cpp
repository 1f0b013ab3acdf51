/*
 * Wraps libbz2 for in-memory streams. Bz2Writer keeps one compression stream open from
 * construction to Finish; every Write, EndBlock and Finish call goes through Run, which loops on
 * BZ2_bzCompress with a fixed output buffer and hands each filled piece to the sink. Bz2Compress
 * and Bz2Decompress collect into a vector through that same sink shape. Bz2DecompressTo drives a
 * one-shot decompression over a span and succeeds only when the stream ends exactly at the end of
 * the input. A writer whose init failed refuses every call.
 */
#include "tools/mkupdate/bz2_stream.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace mkupdate {
namespace {

// The largest bzip2 block size libbz2 accepts (1 to 9, in units of 100 kB).
constexpr int kBlockSize = 9;
// Output buffer size per compression or decompression round; Run keeps it on the stack, so each
// Run call uses 256 KiB of stack.
constexpr size_t kOutChunk = 256 * 1024;

}  // namespace

Bz2Writer::Bz2Writer(ByteSink sink) : sink_(std::move(sink)) {
  // Verbosity 0 and workFactor 0 (libbz2's default) follow; on failure ready_ stays false and
  // every later call returns false.
  ready_ = BZ2_bzCompressInit(&stream_, kBlockSize, 0, 0) == BZ_OK;
}

Bz2Writer::~Bz2Writer() {
  // Finish has already ended the stream and cleared ready_, so the stream is ended only once.
  if (ready_) BZ2_bzCompressEnd(&stream_);
}

bool Bz2Writer::Write(const unsigned char* data, size_t size) { return Run(BZ_RUN, data, size); }

bool Bz2Writer::EndBlock() { return Run(BZ_FLUSH, nullptr, 0); }

bool Bz2Writer::Finish() {
  const bool ok = Run(BZ_FINISH, nullptr, 0);
  // The stream is ended even when the finish failed, so the destructor has nothing left to
  // release.
  BZ2_bzCompressEnd(&stream_);
  ready_ = false;
  return ok;
}

// Feeds `data` with `action` until libbz2 has taken it all (and, for a
// flush or finish, written everything out), passing the output on.
bool Bz2Writer::Run(int action, const unsigned char* data, size_t size) {
  if (!ready_) return false;
  // A zero-byte BZ_RUN has nothing to feed, but flush and finish must still run with no input to
  // drain what libbz2 holds.
  if (action == BZ_RUN && size == 0) return true;
  unsigned char out[kOutChunk];
  while (true) {
    // avail_in is an unsigned int, so larger inputs go in at most UINT_MAX bytes per round, and
    // the loop feeds the rest from the updated data and size.
    const unsigned int piece = static_cast<unsigned int>(std::min<size_t>(size, UINT_MAX));
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    stream_.avail_in = piece;
    stream_.next_out = reinterpret_cast<char*>(out);
    stream_.avail_out = kOutChunk;
    const int rv = BZ2_bzCompress(&stream_, action);
    // Negative libbz2 return codes are errors, such as BZ_SEQUENCE_ERROR.
    if (rv < 0) return false;
    const size_t taken = piece - stream_.avail_in;
    data += taken;
    size -= taken;
    const size_t produced = kOutChunk - stream_.avail_out;
    if (produced > 0 && !sink_(out, produced)) return false;
    // BZ_RUN is done once all input is taken, and BZ_FINISH once libbz2 returns BZ_STREAM_END.
    // BZ_FLUSH is done once it returns BZ_RUN_OK rather than BZ_FLUSH_OK, which means output was
    // still pending.
    const bool done = action == BZ_RUN
                          ? size == 0
                          : (action == BZ_FINISH ? rv == BZ_STREAM_END : rv == BZ_RUN_OK);
    if (done) return true;
  }
}

bool Bz2Compress(std::span<const unsigned char> data, std::vector<unsigned char>* out) {
  out->clear();
  Bz2Writer writer([out](const unsigned char* bytes, size_t size) {
    out->insert(out->end(), bytes, bytes + size);
    return true;
  });
  // Finish runs only when Write succeeded; otherwise the destructor ends the stream.
  return writer.Write(data.data(), data.size()) && writer.Finish();
}

bool Bz2Decompress(std::span<const unsigned char> data, std::vector<unsigned char>* out) {
  out->clear();
  return Bz2DecompressTo(data, [out](const unsigned char* bytes, size_t size) {
    out->insert(out->end(), bytes, bytes + size);
    return true;
  });
}

bool Bz2DecompressTo(std::span<const unsigned char> data, const ByteSink& sink) {
  // avail_in is set once as an unsigned int, so input above UINT_MAX is refused rather than fed in
  // pieces.
  if (data.size() > UINT_MAX) return false;
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return false;
  stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  stream.avail_in = static_cast<unsigned int>(data.size());
  std::vector<unsigned char> chunk(kOutChunk);
  int rv = BZ_OK;
  bool sink_ok = true;
  while (rv == BZ_OK && sink_ok) {
    stream.next_out = reinterpret_cast<char*>(chunk.data());
    stream.avail_out = kOutChunk;
    rv = BZ2_bzDecompress(&stream);
    const size_t produced = kOutChunk - stream.avail_out;
    if (produced > 0) sink_ok = sink(chunk.data(), produced);
    // Input used up without the end of the stream: truncated.
    if (rv == BZ_OK && stream.avail_in == 0 && produced == 0) break;
  }
  // The sink must have taken everything, libbz2 must have reached the stream end, and no input may
  // be left after it. For example, two concatenated streams leave avail_in above zero and fail.
  const bool whole = sink_ok && rv == BZ_STREAM_END && stream.avail_in == 0;
  BZ2_bzDecompressEnd(&stream);
  return whole;
}

bool LooksLikeBz2(std::span<const unsigned char> data) {
  // Only the "BZh" signature is checked, not the block-size digit after it.
  return data.size() >= 3 && data[0] == 'B' && data[1] == 'Z' && data[2] == 'h';
}

}  // namespace mkupdate
