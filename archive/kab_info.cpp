// SPDX-License-Identifier: MIT
// The header area of an archive (signatures, additional blocks) and the
// product information block.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/kab_read.h"
#include "common/big_endian.h"
#include "common/raii.h"

namespace {

// A first index entry whose data starts here means nothing lies between the header and the items,
// and get_kab_stream_info compares against it to tell whether a header area exists.
constexpr uint32_t kHeaderFreeDataOffset = 8;  // first item right after the index offset
// The magic (4 bytes) and the index offset (4 bytes) end at 8, and get_kab_stream_info skips 8
// more bytes to reach this same count.
constexpr uint32_t kSignatureCountOffset = 16;
constexpr uint32_t kMaxSignatures = 8;
// Each additional block starts with its size, which counts these 8 bytes, then its id.
constexpr uint32_t kBlockHeaderSize = 8;
constexpr uint32_t kProductInfoBlockId = 1;
// A product information block holds at most 96 data bytes, which is 104 less the block header.
constexpr uint32_t kMaxProductInfoData = KAB_PRODUCT_INFO_BLOCK_SIZE - kBlockHeaderSize;

bool SeekTo(FILE* fp, uint64_t position) {
  return fseeko(fp, static_cast<off_t>(position), SEEK_SET) == 0;
}

bool Skip(FILE* fp, uint32_t count) { return fseeko(fp, count, SEEK_CUR) == 0; }

// The data offset of the first index entry.
bool ReadFirstDataOffset(FILE* fp, uint32_t index_offset, uint32_t* data_offset) {
  // The index begins with its 4-byte size, so the first entry's data offset follows it.
  return SeekTo(fp, index_offset) && Skip(fp, 4) && big_endian::ReadU32(fp, data_offset);
}

// Walks the signature entries; true with the stream just after the last one.
bool SkipSignatures(FILE* fp) {
  // Each entry is a 4-byte field left unread, a 4-byte length and that many content bytes, and
  // more than kMaxSignatures entries counts as malformed.
  uint32_t count = 0;
  if (!SeekTo(fp, kSignatureCountOffset) || !big_endian::ReadU32(fp, &count)) return false;
  if (count > kMaxSignatures) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (!Skip(fp, 4) || !big_endian::ReadU32(fp, &length) || !Skip(fp, length)) return false;
  }
  return true;
}

char* CopyString(const char* text) {
  size_t size = strlen(text) + 1;
  auto* copy = static_cast<char*>(malloc(size));
  if (copy) memcpy(copy, text, size);
  return copy;
}

// Fills `info` from the data of a product information block.
int ParseProductInfo(const char* data, uint32_t data_length, ProductInfo* info) {
  // One zero byte more than the data can fill, so both strings end inside.
  char buffer[kMaxProductInfoData + 1] = {};
  // LoadProductInfo caps data_length at 96, so the last byte of buffer always stays zero.
  memcpy(buffer, data, data_length);
  size_t channel_length = strlen(buffer);
  if (channel_length > KAB_MAX_CHANNEL_LENGTH) return -1;
  const char* version = buffer + channel_length + 1;
  // When the data holds no NUL, the channel uses all of it and the version is empty. For the 4
  // bytes beta, 4 + 1 > 4 gives an empty version. For beta, NUL, 1.2, NUL (9 bytes), version
  // points at 1.2.
  if (channel_length + 1 > data_length) version = "";
  if (strlen(version) > KAB_MAX_VERSION_LENGTH) return -1;
  // Both copies exist before info is touched, so a failed allocation frees whichever one was made
  // and leaves info as it was.
  UniqueMalloc<char> channel_copy(CopyString(buffer));
  UniqueMalloc<char> version_copy(CopyString(version));
  if (!channel_copy || !version_copy) return -1;
  info->channel = channel_copy.release();
  info->version = version_copy.release();
  return 0;
}

// Reads the product information block of the stream's archive.
int LoadProductInfo(FILE* fp, ProductInfo* info) {
  int has_blocks = 0;
  uint32_t blocks_offset = 0;
  uint32_t block_count = 0;
  // Passing block_count makes get_kab_stream_info read the count, which leaves the stream at the
  // first block header.
  if (get_kab_stream_info(fp, nullptr, nullptr, &has_blocks, &blocks_offset, &block_count) != 0 ||
      !has_blocks) {
    return -1;
  }
  for (uint32_t i = 0; i < block_count; ++i) {
    uint32_t size = 0;
    uint32_t id = 0;
    if (!big_endian::ReadU32(fp, &size) || !big_endian::ReadU32(fp, &id)) return -1;
    // A size below the header's own 8 bytes would make data_length wrap around.
    if (size < kBlockHeaderSize) return -1;
    uint32_t data_length = size - kBlockHeaderSize;
    if (id != kProductInfoBlockId) {
      if (!Skip(fp, data_length)) return -1;
      continue;
    }
    // Only the first block with the product id is read, and an empty or oversized one fails
    // instead of looking further.
    if (data_length < 1 || data_length > kMaxProductInfoData) return -1;
    char data[kMaxProductInfoData];
    if (fread(data, 1, data_length, fp) != data_length) return -1;
    return ParseProductInfo(data, data_length, info);
  }
  return -1;
}

void ReportOpenFailure(const char* function, const char* path) {
  // perror reports errno, which fprintf may change, so errno is saved and restored around it.
  int error = errno;
  fprintf(stderr, "ERROR: could not open file in %s()\n", function);
  errno = error;
  perror(path);
}

}  // namespace

extern "C" {

int get_kab_stream_info(FILE* fp, int* has_signature_block, uint32_t* signature_count,
                        int* has_additional_blocks, uint32_t* additional_blocks_offset,
                        uint32_t* additional_block_count) {
  if (!has_signature_block && !has_additional_blocks) return -1;
  uint32_t index_offset = 0;
  // Reading the index offset at 4 leaves the stream at 8, and skipping 8 more reaches the
  // signature count at 16.
  if (!SeekTo(fp, 4) || !big_endian::ReadU32(fp, &index_offset)) return -1;
  if (signature_count) {
    if (!Skip(fp, 8) || !big_endian::ReadU32(fp, signature_count)) return -1;
  }
  uint32_t data_offset = 0;
  if (!ReadFirstDataOffset(fp, index_offset, &data_offset)) return -1;
  // Any first data offset other than 8 means signatures or blocks sit before the items.
  if (has_signature_block) *has_signature_block = data_offset != kHeaderFreeDataOffset;
  if (!has_additional_blocks) return 0;
  // Without a header area, offset 16 on is item data: nothing to walk.
  if (data_offset == kHeaderFreeDataOffset) {
    *has_additional_blocks = 0;
    return 0;
  }
  if (!SkipSignatures(fp)) return -1;
  off_t position = ftello(fp);
  if (position < 0) return -1;
  // Signatures that end exactly where item data begins leave no room for additional blocks.
  if (position == data_offset) {
    *has_additional_blocks = 0;
    return 0;
  }
  *has_additional_blocks = 1;
  if (additional_block_count) {
    // Reading the count moves the stream to the first block, while without this output the stream
    // stays at the count. Either way, the blocks start 4 bytes past it.
    if (!big_endian::ReadU32(fp, additional_block_count)) return -1;
    if (additional_blocks_offset) *additional_blocks_offset = static_cast<uint32_t>(position + 4);
  } else if (additional_blocks_offset) {
    *additional_blocks_offset = static_cast<uint32_t>(position + 4);
  }
  return 0;
}

int get_kab_file_info(const char* path, int* has_signature_block, uint32_t* signature_count,
                      int* has_additional_blocks, uint32_t* additional_blocks_offset,
                      uint32_t* additional_block_count) {
  UniqueFile fp(fopen(path, "rb"));
  if (!fp) {
    ReportOpenFailure("get_kab_file_info", path);
    return -1;
  }
  return get_kab_stream_info(fp.get(), has_signature_block, signature_count, has_additional_blocks,
                             additional_blocks_offset, additional_block_count);
}

int kab_load_product_info_stream(FILE* fp, ProductInfo* info) { return LoadProductInfo(fp, info); }

int kab_load_product_info(KabArchive* archive, ProductInfo* info) {
  return LoadProductInfo(archive->fp, info);
}

int read_product_info_block(const char* path, ProductInfo* info) {
  UniqueFile fp(fopen(path, "rb"));
  if (!fp) {
    ReportOpenFailure("read_product_info_block", path);
    return -1;
  }
  return LoadProductInfo(fp.get(), info);
}

void free_product_info(ProductInfo* info) {
  free(info->channel);
  free(info->version);
  // Setting both pointers to null makes a repeated call free nothing.
  info->channel = nullptr;
  info->version = nullptr;
}

}  // extern "C"
