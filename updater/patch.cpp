#include "updater/patch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"
#include "common/raii.h"

namespace {

constexpr char kTag[8] = {'Z', 'D', 'E', 'L', 'T', 'A', '1', '0'};

// Sums are made in a scratch buffer of this size and written from there, so
// the buffer stays in cache and each write is large.
constexpr size_t kChunkSize = 256 * 1024;

uint32_t load_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct ControlTriple {
  uint32_t diff_count;
  uint32_t extra_count;
  int32_t source_seek;
};

ControlTriple decode_triple(const unsigned char* p) {
  return {load_be32(p), load_be32(p + 4), static_cast<int32_t>(load_be32(p + 8))};
}

// out[i] = diff[i] + source[i] modulo 256, sixteen lanes at a time.
void add_bytes(unsigned char* __restrict out, const unsigned char* __restrict diff,
               const unsigned char* __restrict source, size_t count) {
  typedef unsigned char Lanes __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + sizeof(Lanes) <= count; i += sizeof(Lanes)) {
    Lanes a, b;
    memcpy(&a, diff + i, sizeof a);
    memcpy(&b, source + i, sizeof b);
    a += b;
    memcpy(out + i, &a, sizeof a);
  }
  for (; i < count; ++i) out[i] = static_cast<unsigned char>(diff[i] + source[i]);
}

// Writes `count` sums of diff and source bytes; false when a write came up
// short (what went before it stays written).
bool write_sums(const unsigned char* diff, const unsigned char* source, size_t count,
                unsigned char* scratch, FILE* output_file) {
  while (count > 0) {
    size_t n = std::min(count, kChunkSize);
    add_bytes(scratch, diff, source, n);
    if (fwrite(scratch, 1, n, output_file) != n) return false;
    diff += n;
    source += n;
    count -= n;
  }
  return true;
}

}  // namespace

int parse_patch_header(const unsigned char* bytes, uint64_t patch_size, PatchHeader* header) {
  memcpy(header->tag, bytes, sizeof header->tag);
  header->source_length = load_be32(bytes + 8);
  header->source_crc32 = load_be32(bytes + 12);
  header->new_length = load_be32(bytes + 16);
  header->control_length = load_be32(bytes + 20);
  header->diff_length = load_be32(bytes + 24);
  header->extra_length = load_be32(bytes + 28);

  if (memcmp(header->tag, kTag, sizeof kTag) != 0) return ERR_PATCH_FORMAT;
  // At most 32 + 3 * (2^32 - 1): cannot wrap in 64 bits. The whole size is
  // compared, so a patch with 4 GiB of trailing bytes does not pass either.
  uint64_t declared = uint64_t{kPatchHeaderSize} + header->control_length + header->diff_length +
                      header->extra_length;
  if (declared != patch_size) return ERR_PATCH_FORMAT;
  return OK;
}

int read_patch_header(FILE* patch_file, PatchHeader* header) {
  unsigned char bytes[kPatchHeaderSize];
  if (fread(bytes, 1, sizeof bytes, patch_file) != sizeof bytes) return ERR_READ;
  struct stat st;
  if (fstat(fileno(patch_file), &st) != 0) return ERR_READ;
  return parse_patch_header(bytes, static_cast<uint64_t>(st.st_size), header);
}

int apply_patch_body(const PatchHeader& header, const unsigned char* body,
                     const unsigned char* source, FILE* output_file) {
  // Refused before anything is written rather than applying the whole
  // triples and ignoring a torn one.
  if (header.control_length % kControlTripleSize != 0) return ERR_PATCH_FORMAT;

  const unsigned char* control = body;
  const unsigned char* diff = control + header.control_length;
  const unsigned char* extra = diff + header.diff_length;

  UniqueMalloc<unsigned char> scratch;
  size_t scratch_size = std::min<size_t>(kChunkSize, header.diff_length);
  if (scratch_size > 0) {
    scratch.reset(static_cast<unsigned char*>(malloc(scratch_size)));
    if (!scratch) return ERR_PATCH_MEMORY;
  }

  // Positions are 64-bit and never leave [0, block length], so no sum below
  // can wrap.
  uint64_t source_pos = 0;
  uint64_t diff_pos = 0;
  uint64_t extra_pos = 0;
  for (uint64_t c = 0; c < header.control_length; c += kControlTripleSize) {
    ControlTriple triple = decode_triple(control + c);

    if (source_pos + triple.diff_count > header.source_length) return ERR_PATCH_FORMAT;
    if (diff_pos + triple.diff_count > header.diff_length) return ERR_PATCH_FORMAT;
    if (!write_sums(diff + diff_pos, source + source_pos, triple.diff_count, scratch.get(),
                    output_file)) {
      return ERR_WRITE;
    }
    source_pos += triple.diff_count;
    diff_pos += triple.diff_count;

    if (extra_pos + triple.extra_count > header.extra_length) return ERR_PATCH_FORMAT;
    if (fwrite(extra + extra_pos, 1, triple.extra_count, output_file) != triple.extra_count) {
      return ERR_WRITE;
    }
    extra_pos += triple.extra_count;

    int64_t moved = static_cast<int64_t>(source_pos) + triple.source_seek;
    if (moved < 0 || moved > static_cast<int64_t>(header.source_length)) return ERR_PATCH_FORMAT;
    source_pos = static_cast<uint64_t>(moved);
  }

  // A buffered stream may hold the last bytes; a failure to write them must
  // not be reported as success, since callers do not check the close.
  if (fflush(output_file) != 0) return ERR_WRITE;
  return OK;
}

int apply_patch(const PatchHeader* header, FILE* patch_file, const unsigned char* source,
                FILE* output_file) {
  uint64_t body_length =
      uint64_t{header->control_length} + header->diff_length + header->extra_length;
  // One byte at least, so that an empty body is not mistaken for a failed
  // allocation.
  UniqueMalloc<unsigned char> body(
      static_cast<unsigned char*>(malloc(std::max<uint64_t>(body_length, 1))));
  if (!body) return ERR_PATCH_MEMORY;
  if (fread(body.get(), 1, body_length, patch_file) != body_length) return ERR_READ;
  return apply_patch_body(*header, body.get(), source, output_file);
}
