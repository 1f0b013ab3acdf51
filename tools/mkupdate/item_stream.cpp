// SPDX-License-Identifier: MIT
#include "tools/mkupdate/item_stream.h"

#include <algorithm>

#include "archive/item_decoder.h"
#include "common/errors.h"

namespace mkupdate {

bool Decompress(std::span<const unsigned char> data, std::vector<unsigned char>* out) {
  out->clear();
  // DecodeBuffer tells the codec apart itself; each decoded piece is appended, and the sink always
  // returns OK, so decoding never stops on the sink's account.
  return DecodeBuffer(data.data(), data.size(), [out](const unsigned char* bytes, size_t size) {
    out->insert(out->end(), bytes, bytes + size);
    return OK;
  });
}

bool LooksCompressed(std::span<const unsigned char> data) {
  static constexpr unsigned char kBzip2[] = {'B', 'Z', 'h'};
  // Only the leading signature is compared, so any data that merely begins with one of these byte
  // sequences also counts as compressed.
  static constexpr unsigned char kXz[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  static constexpr unsigned char kZstd[] = {0x28, 0xB5, 0x2F, 0xFD};
  auto starts = [data](std::span<const unsigned char> magic) {
    return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
  };
  return starts(kBzip2) || starts(kXz) || starts(kZstd);
}

}  // namespace mkupdate
