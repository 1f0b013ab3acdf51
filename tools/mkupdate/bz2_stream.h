// bzip2 compression and decompression in memory, as the archive items
// need it: every item is one bzip2 stream.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <span>
#include <vector>

#include "tools/mkupdate/delta.h"

namespace mkupdate {

// Compresses what is written to it into one bzip2 stream (block size 9)
// that goes to `sink` piece by piece.
class Bz2Writer {
 public:
  explicit Bz2Writer(ByteSink sink);
  ~Bz2Writer();
  Bz2Writer(const Bz2Writer&) = delete;
  Bz2Writer& operator=(const Bz2Writer&) = delete;

  bool Write(const unsigned char* data, size_t size);
  // Ends the current bzip2 block, so that data of a different kind that
  // follows is not sorted together with what came before.
  bool EndBlock();
  // Ends the stream. Nothing may be written afterwards.
  bool Finish();

 private:
  bool Run(int action, const unsigned char* data, size_t size);

  ByteSink sink_;
  bz_stream stream_{};
  bool ready_ = false;
};

// One bzip2 stream of `data`; false when memory runs out.
bool Bz2Compress(std::span<const unsigned char> data, std::vector<unsigned char>* out);

// Decompresses one whole bzip2 stream; false when it is damaged or
// truncated, or has bytes after its end.
bool Bz2Decompress(std::span<const unsigned char> data, std::vector<unsigned char>* out);

// The same, handing the output to `sink` piece by piece.
bool Bz2DecompressTo(std::span<const unsigned char> data, const ByteSink& sink);

// True when `data` starts like a bzip2 stream.
bool LooksLikeBz2(std::span<const unsigned char> data);

}  // namespace mkupdate
