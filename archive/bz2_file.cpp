// Whole-file bzip2 compression through libbz2's stream interface.
#include "archive/bz2_file.h"

#include <bzlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/raii.h"

namespace {

// Each read from the source and each handoff of compressed output is at most this many bytes (64
// KiB), so the counts always fit the unsigned fields of bz_stream.
constexpr size_t kChunkSize = 1 << 16;

// Writes "what: path: reason", or "what: path" when err is 0; snprintf cuts the text to
// error_size. A null buffer or a size of zero or less leaves nothing written.
void SetError(char* error, int error_size, const char* what, const char* path, int err) {
  if (!error || error_size <= 0) return;
  if (err) {
    snprintf(error, static_cast<size_t>(error_size), "%s: %s: %s", what, path, strerror(err));
  } else {
    snprintf(error, static_cast<size_t>(error_size), "%s: %s", what, path);
  }
}

// The compressor's state, ended on every return path.
class Compressor {
 public:
  // The caller has already checked the block size against 1..9. If init fails, initialised_ stays
  // false and the destructor skips BZ2_bzCompressEnd.
  explicit Compressor(int block_size) {
    initialised_ = BZ2_bzCompressInit(&stream_, block_size, 0, 0) == BZ_OK;
  }
  ~Compressor() {
    if (initialised_) BZ2_bzCompressEnd(&stream_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  bool initialised() const { return initialised_; }
  bz_stream* stream() { return &stream_; }

 private:
  bz_stream stream_ = {};
  bool initialised_ = false;
};

// What went wrong, for the caller's message.
struct Failure {
  int err = 0;  // errno-style; 0 when nothing failed
  const char* what = "";
  bool on_source = false;
};

// An err of 0 becomes EIO, because callers read err == 0 as success. For example, a short fwrite
// that leaves errno at 0 still fails.
Failure Fail(int err, const char* what, bool on_source) {
  return Failure{err ? err : EIO, what, on_source};
}

// Runs the compressor over the whole input.
Failure Compress(FILE* in, FILE* out, bz_stream* bz) {
  std::vector<char> input(kChunkSize);
  std::vector<char> output(kChunkSize);
  bool at_end = false;
  while (true) {
    // A new chunk is read only once libbz2 has taken all of the previous one. After the end of
    // input, every pass sends BZ_FINISH with no input until libbz2 returns BZ_STREAM_END.
    if (!at_end && bz->avail_in == 0) {
      size_t n = fread(input.data(), 1, input.size(), in);
      if (ferror(in)) return Fail(errno, "cannot read", true);
      // A short read marks the end. A source of exactly 65536 bytes fills the first chunk, then
      // reads 0 bytes, which sets at_end with avail_in 0.
      at_end = n < input.size();
      bz->next_in = input.data();
      bz->avail_in = static_cast<unsigned>(n);
    }
    bz->next_out = output.data();
    bz->avail_out = static_cast<unsigned>(output.size());
    int rv = BZ2_bzCompress(bz, at_end ? BZ_FINISH : BZ_RUN);
    if (rv != BZ_RUN_OK && rv != BZ_FINISH_OK && rv != BZ_STREAM_END) {
      return Fail(EIO, "cannot compress", true);
    }
    size_t produced = output.size() - bz->avail_out;
    if (fwrite(output.data(), 1, produced, out) != produced) {
      return Fail(errno, "cannot write", false);
    }
    if (rv == BZ_STREAM_END) return Failure{};
  }
}

}  // namespace

int bz2_compress_file(const char* source, const char* destination, int block_size, char* error,
                      int error_size) {
  if (block_size < 1 || block_size > 9) {
    SetError(error, error_size, "invalid block size for", source, 0);
    return -1;
  }
  UniqueFile in(fopen(source, "rb"));
  if (!in) {
    SetError(error, error_size, "cannot open", source, errno);
    return -1;
  }
  UniqueFile out(fopen(destination, "wb"));
  if (!out) {
    SetError(error, error_size, "cannot create", destination, errno);
    return -1;
  }
  Compressor compressor(block_size);
  if (!compressor.initialised()) {
    SetError(error, error_size, "cannot start compression of", source, ENOMEM);
    out.reset();
    remove(destination);
    return -1;
  }
  // Clears any errno from earlier calls, so a later failure that sets no errno falls back to EIO
  // in Fail.
  errno = 0;
  Failure failure = Compress(in.get(), out.get(), compressor.stream());
  // The close is checked only after a clean run, since buffered output can fail only then.
  // release() keeps UniqueFile from closing the file a second time.
  if (failure.err == 0 && fclose(out.release()) != 0) failure = Fail(errno, "cannot write", false);
  if (failure.err == 0) return 0;
  SetError(error, error_size, failure.what, failure.on_source ? source : destination, failure.err);
  // Closes the destination, if it is still held, before the partial file is removed.
  out.reset();
  remove(destination);
  return -1;
}
