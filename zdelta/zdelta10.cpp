// SPDX-License-Identifier: MIT
#include "zdelta/zdelta10.h"

#include <sys/stat.h>

#include <cstring>

#include "common/big_endian.h"
#include "common/errors.h"

namespace {

constexpr char kTag[8] = {'Z', 'D', 'E', 'L', 'T', 'A', '1', '0'};

}  // namespace

void encode_patch_header(const PatchHeader& header, unsigned char* out) {
  memcpy(out, kTag, sizeof kTag);
  big_endian::PutU32(out + 8, header.source_length);
  big_endian::PutU32(out + 12, header.source_crc32);
  big_endian::PutU32(out + 16, header.new_length);
  big_endian::PutU32(out + 20, header.control_length);
  big_endian::PutU32(out + 24, header.diff_length);
  big_endian::PutU32(out + 28, header.extra_length);
}

void encode_control_triple(const ControlTriple& triple, unsigned char* out) {
  big_endian::PutU32(out, triple.diff_count);
  big_endian::PutU32(out + 4, triple.extra_count);
  big_endian::PutU32(out + 8, static_cast<uint32_t>(triple.source_seek));
}

ControlTriple decode_control_triple(const unsigned char* bytes) {
  return {big_endian::GetU32(bytes), big_endian::GetU32(bytes + 4),
          static_cast<int32_t>(big_endian::GetU32(bytes + 8))};
}

int parse_patch_header(const unsigned char* bytes, uint64_t patch_size, PatchHeader* header) {
  memcpy(header->tag, bytes, sizeof header->tag);
  header->source_length = big_endian::GetU32(bytes + 8);
  header->source_crc32 = big_endian::GetU32(bytes + 12);
  header->new_length = big_endian::GetU32(bytes + 16);
  header->control_length = big_endian::GetU32(bytes + 20);
  header->diff_length = big_endian::GetU32(bytes + 24);
  header->extra_length = big_endian::GetU32(bytes + 28);

  if (memcmp(header->tag, kTag, sizeof kTag) != 0) return ERR_PATCH_FORMAT;
  // At most 32 + 3 * (2^32 - 1): cannot wrap in 64 bits. The whole size is
  // compared, so a patch with 4 GiB of trailing bytes does not pass either.
  uint64_t declared = uint64_t{kPatchHeaderSize} + header->control_length + header->diff_length +
                      header->extra_length;
  if (declared != patch_size) return ERR_PATCH_FORMAT;
  // Every output byte comes from the diff or the extra block, so a longer
  // declared output cannot be produced; refusing it here keeps a caller from
  // reserving disk space for it.
  if (header->new_length > uint64_t{header->diff_length} + header->extra_length) {
    return ERR_PATCH_FORMAT;
  }
  return OK;
}

int read_patch_header(FILE* patch_file, PatchHeader* header) {
  unsigned char bytes[kPatchHeaderSize];
  if (fread(bytes, 1, sizeof bytes, patch_file) != sizeof bytes) return ERR_READ;
  struct stat st;
  if (fstat(fileno(patch_file), &st) != 0) return ERR_READ;
  return parse_patch_header(bytes, static_cast<uint64_t>(st.st_size), header);
}
