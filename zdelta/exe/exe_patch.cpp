// SPDX-License-Identifier: MIT
#include "zdelta/exe/exe_patch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/big_endian.h"
#include "common/errors.h"
#include "zdelta/apply.h"
#include "zdelta/crc32.h"
#include "zdelta/diff_runs.h"
#include "zdelta/positioned_reader.h"

namespace {

// The tag that replaces the ZDELTA10 tag in the first eight bytes.
constexpr char kTag[8] = {'Z', 'D', 'E', 'L', 'T', 'X', '1', '0'};

// 64-bit values are stored big-endian as two 32-bit halves, high half first.
void PutU64(unsigned char* p, uint64_t v) {
  big_endian::PutU32(p, static_cast<uint32_t>(v >> 32));
  big_endian::PutU32(p + 4, static_cast<uint32_t>(v));
}
uint64_t GetU64(const unsigned char* p) {
  return uint64_t{big_endian::GetU32(p)} << 32 | big_endian::GetU32(p + 4);
}

}  // namespace

bool is_exe_patch_tag(const unsigned char* tag) { return memcmp(tag, kTag, sizeof kTag) == 0; }

size_t exe_patch_header_size(const ExePatchHeader& header) {
  // The fixed part plus one entry per new load, each entry holding four 64-bit fields.
  return kExePatchFixedSize + header.new_loads.size() * kExePatchSegmentSize;
}

std::vector<unsigned char> encode_exe_patch_header(const ExePatchHeader& header) {
  std::vector<unsigned char> out(exe_patch_header_size(header));
  // The base header is encoded first and its tag then overwritten, so bytes 8 to 31 hold the
  // ZDELTA10 fields that parse_exe_patch_header reads back.
  encode_patch_header(header.base, out.data());
  memcpy(out.data(), kTag, sizeof kTag);
  // The run-coded flag shares the word with the projection kinds.
  big_endian::PutU32(out.data() + 32, header.kinds | (header.diff_runs ? kDiffRunsFlag : 0));
  big_endian::PutU32(out.data() + 36, header.projected_crc32);
  big_endian::PutU32(out.data() + 40, static_cast<uint32_t>(header.new_loads.size()));
  unsigned char* p = out.data() + kExePatchFixedSize;
  for (const zdelta::exe::Segment& s : header.new_loads) {
    PutU64(p, s.offset);
    PutU64(p + 8, s.vaddr);
    PutU64(p + 16, s.filesz);
    PutU64(p + 24, s.memsz);
    p += kExePatchSegmentSize;
  }
  return out;
}

int parse_exe_patch_header(const unsigned char* bytes, size_t available, uint64_t patch_size,
                           ExePatchHeader* header) {
  *header = ExePatchHeader{};
  if (available < kExePatchFixedSize || !is_exe_patch_tag(bytes)) return ERR_PATCH_FORMAT;
  PatchHeader& base = header->base;
  memcpy(base.tag, bytes, sizeof base.tag);
  base.source_length = big_endian::GetU32(bytes + 8);
  base.source_crc32 = big_endian::GetU32(bytes + 12);
  base.new_length = big_endian::GetU32(bytes + 16);
  base.control_length = big_endian::GetU32(bytes + 20);
  base.diff_length = big_endian::GetU32(bytes + 24);
  base.extra_length = big_endian::GetU32(bytes + 28);
  // The flag is taken out before the kinds are checked, so a run-coded patch is not refused as an
  // unknown kind.
  header->kinds = big_endian::GetU32(bytes + 32) & ~kDiffRunsFlag;
  header->diff_runs = (big_endian::GetU32(bytes + 32) & kDiffRunsFlag) != 0;
  header->projected_crc32 = big_endian::GetU32(bytes + 36);
  const uint32_t segments = big_endian::GetU32(bytes + 40);
  if (header->kinds & ~zdelta::exe::kAllProjectionKinds) return ERR_PATCH_FORMAT;
  // The segment count is bounded before header_size is computed from it, and before the loop below
  // reads that many entries.
  if (segments > zdelta::exe::kMaxSegments) return ERR_PATCH_FORMAT;
  const size_t header_size = kExePatchFixedSize + segments * kExePatchSegmentSize;
  if (available < header_size) return ERR_PATCH_FORMAT;
  for (uint32_t i = 0; i < segments; ++i) {
    const unsigned char* p = bytes + kExePatchFixedSize + i * kExePatchSegmentSize;
    header->new_loads.push_back({GetU64(p), GetU64(p + 8), GetU64(p + 16), GetU64(p + 24)});
  }
  // Cannot wrap: at most 556 + 3 * (2^32 - 1).
  const uint64_t declared =
      header_size + uint64_t{base.control_length} + base.diff_length + base.extra_length;
  // The patch must be exactly the header and its three blocks; bytes missing or left over are
  // refused.
  if (declared != patch_size) return ERR_PATCH_FORMAT;
  // With a plain diff the new file can hold no more than the diff and extra bytes; a run-coded
  // diff_length is an encoded length, so it cannot bound new_length.
  if (!header->diff_runs && base.new_length > uint64_t{base.diff_length} + base.extra_length)
    return ERR_PATCH_FORMAT;
  if (base.control_length % kControlTripleSize != 0) return ERR_PATCH_FORMAT;
  return OK;
}

int read_exe_patch_header(FILE* patch_file, ExePatchHeader* header) {
  unsigned char bytes[kExePatchFixedSize + zdelta::exe::kMaxSegments * kExePatchSegmentSize];
  // The fixed part is read first to learn how many segment entries follow.
  if (fread(bytes, 1, kExePatchFixedSize, patch_file) != kExePatchFixedSize) return ERR_READ;
  struct stat st;
  // The patch size compared with the declared blocks comes from the descriptor behind the stream.
  if (fstat(fileno(patch_file), &st) != 0) return ERR_READ;
  const uint32_t segments = big_endian::GetU32(bytes + 40);
  // The count is checked before the second read, so the entries fit in `bytes`.
  if (!is_exe_patch_tag(bytes) || segments > zdelta::exe::kMaxSegments) return ERR_PATCH_FORMAT;
  const size_t rest = segments * kExePatchSegmentSize;
  if (fread(bytes + kExePatchFixedSize, 1, rest, patch_file) != rest) return ERR_READ;
  return parse_exe_patch_header(bytes, kExePatchFixedSize + rest, static_cast<uint64_t>(st.st_size),
                                header);
}

bool aligned_runs_from_control(const ExePatchHeader& exe_header, const unsigned char* control,
                               std::vector<zdelta::exe::AlignedRun>* runs) {
  const PatchHeader& header = exe_header.base;
  // A run-coded diff_length is the encoded length; the decoded diff can be at most new_length
  // bytes.
  const uint64_t diff_limit = exe_header.diff_runs ? header.new_length : header.diff_length;
  runs->clear();
  if (header.control_length % kControlTripleSize != 0) return false;
  uint64_t old_pos = 0, new_pos = 0, diff_used = 0, extra_used = 0;
  for (uint64_t c = 0; c < header.control_length; c += kControlTripleSize) {
    const ControlTriple t = decode_control_triple(control + c);
    // Every triple is checked before its run is recorded, so a run never reaches past either file
    // or past the blocks.
    if (old_pos + t.diff_count > header.source_length ||
        new_pos + t.diff_count + t.extra_count > header.new_length ||
        diff_used + t.diff_count > diff_limit || extra_used + t.extra_count > header.extra_length) {
      return false;
    }
    // Each diff run maps old bytes to new ones: diff 10, extra 5, seek -3 from old 0 and new 0
    // gives the run {0, 0, 10}, then old position 7 and new position 15.
    if (t.diff_count > 0) runs->push_back({old_pos, new_pos, t.diff_count});
    old_pos += t.diff_count;
    new_pos += uint64_t{t.diff_count} + t.extra_count;
    diff_used += t.diff_count;
    extra_used += t.extra_count;
    // The seek follows the diff; the old position must stay within [0, source_length], and landing
    // exactly on source_length is allowed.
    const int64_t moved = static_cast<int64_t>(old_pos) + t.source_seek;
    if (moved < 0 || moved > static_cast<int64_t>(header.source_length)) return false;
    old_pos = static_cast<uint64_t>(moved);
  }
  return true;
}

namespace {

// The projection `header` describes of `source`, checked against its CRC.
// OK, ERR_PATCH_MEMORY or ERR_PATCH_FORMAT.
int project_checked(const ExePatchHeader& header, const unsigned char* body,
                    const unsigned char* source, std::vector<unsigned char>* projected) {
  std::vector<zdelta::exe::AlignedRun> runs;
  // The control block is the first block of `body`.
  if (!aligned_runs_from_control(header, body, &runs)) return ERR_PATCH_FORMAT;
  try {
    if (!zdelta::exe::ProjectOldFile(std::span(source, header.base.source_length), runs,
                                     header.new_loads, header.kinds, projected)) {
      return ERR_PATCH_FORMAT;
    }
  } catch (const std::bad_alloc&) {
    return ERR_PATCH_MEMORY;
  }
  // The whole projection is compared with the generator's CRC before any output is made.
  if (crc32_bzip2(projected->data(), projected->size()) != header.projected_crc32) {
    return ERR_PATCH_FORMAT;
  }
  return OK;
}

uint64_t body_length(const PatchHeader& header) {
  return uint64_t{header.control_length} + header.diff_length + header.extra_length;
}

// The diff bytes the control block takes, added up; UINT64_MAX for a torn
// control block.
uint64_t diff_taken(const PatchHeader& header, const unsigned char* control) {
  // UINT64_MAX is above any 32-bit new_length, so a torn control block is refused by the caller.
  if (header.control_length % kControlTripleSize != 0) return UINT64_MAX;
  uint64_t sum = 0;
  for (uint64_t c = 0; c < header.control_length; c += kControlTripleSize)
    sum += decode_control_triple(control + c).diff_count;
  return sum;
}

// `body` of `header` (run-coded diff block) with its diff block decoded,
// into `plain_body`, and `plain` its header. OK, ERR_PATCH_MEMORY or
// ERR_PATCH_FORMAT.
int decode_run_coded_body(const PatchHeader& header, const unsigned char* body,
                          std::vector<unsigned char>* plain_body, PatchHeader* plain) {
  const uint64_t taken = diff_taken(header, body);
  // The triples cannot take more diff bytes than the new file holds.
  if (taken > header.new_length) return ERR_PATCH_FORMAT;
  try {
    std::vector<unsigned char> diff;
    // The decoded diff must be exactly what the triples take, so apply_patch_body sees a plain
    // block of the size it consumes.
    if (!zdelta::DecodeDiffRuns(std::span(body + header.control_length, header.diff_length), taken,
                                &diff)) {
      return ERR_PATCH_FORMAT;
    }
    const unsigned char* extra = body + header.control_length + header.diff_length;
    // Rebuilt as control, decoded diff, then extra: the layout apply_patch_body expects.
    plain_body->assign(body, body + header.control_length);
    plain_body->insert(plain_body->end(), diff.begin(), diff.end());
    plain_body->insert(plain_body->end(), extra, extra + header.extra_length);
  } catch (const std::bad_alloc&) {
    return ERR_PATCH_MEMORY;
  }
  // Only diff_length changes; the other fields stay those of the run-coded header.
  plain->diff_length = static_cast<uint32_t>(taken);
  return OK;
}

}  // namespace

int apply_exe_patch_body(const ExePatchHeader& header, const unsigned char* body,
                         const unsigned char* source, FILE* output_file) {
  std::vector<unsigned char> projected;
  int rv = project_checked(header, body, source, &projected);
  if (rv != OK) return rv;
  // A plain diff lets the body pass straight through, with the projection standing in as the old
  // file.
  if (!header.diff_runs) return apply_patch_body(header.base, body, projected.data(), output_file);
  // Held whole anyway: the blocks with the diff block decoded.
  std::vector<unsigned char> plain_body;
  PatchHeader plain = header.base;
  if ((rv = decode_run_coded_body(header.base, body, &plain_body, &plain)) != OK) return rv;
  return apply_patch_body(plain, plain_body.data(), projected.data(), output_file);
}

int apply_exe_patch(const ExePatchHeader& header, FILE* patch_file, const unsigned char* source,
                    FILE* output_file) {
  const uint64_t length = body_length(header.base);
  std::vector<unsigned char> body;
  try {
    // At least one byte, so the buffer has storage even for an empty body.
    body.resize(std::max<uint64_t>(length, 1));
  } catch (const std::bad_alloc&) {
    return ERR_PATCH_MEMORY;
  }
  // The body is read from where the stream stands, which must be just after the header.
  if (fread(body.data(), 1, length, patch_file) != length) return ERR_READ;
  return apply_exe_patch_body(header, body.data(), source, output_file);
}

int read_exe_patch_header_fd(int patch_fd, ExePatchHeader* header) {
  unsigned char bytes[kExePatchFixedSize + zdelta::exe::kMaxSegments * kExePatchSegmentSize];
  struct stat st;
  if (fstat(patch_fd, &st) != 0) return ERR_READ;
  // Reads up to the largest header; a shorter patch gives fewer bytes, which the parser checks
  // against the segment count.
  const ssize_t got = pread_full(patch_fd, bytes, sizeof bytes, 0);
  if (got < 0) return ERR_READ;
  return parse_exe_patch_header(bytes, static_cast<size_t>(got), static_cast<uint64_t>(st.st_size),
                                header);
}

namespace {

// The old file read through positioned reads for the projection, with the
// recently read blocks kept: the relocations it follows read single words
// scattered over the data.
class DescriptorBytes final : public zdelta::exe::FileBytes {
 public:
  // Callers treat ok() false as a memory failure.
  DescriptorBytes(int fd, uint64_t size) : reader_(fd, size), size_(size) {}
  bool ok() const { return reader_.ok(); }
  uint64_t size() const override { return size_; }
  bool failed() const override { return failed_; }

  bool Read(uint64_t offset, size_t count, unsigned char* out) override {
    // A read outside the file leaves failed_ clear, so the caller can tell a malformed patch from
    // a failed read.
    if (offset > size_ || count > size_ - offset) return false;
    while (count > 0) {
      const unsigned char* bytes;
      size_t got;
      // The reader may return fewer bytes than asked for, so reading goes on until `count` is met.
      if (reader_.Read(offset, count, &bytes, &got) != OK) {
        failed_ = true;
        return false;
      }
      memcpy(out, bytes, got);
      out += got;
      offset += got;
      count -= got;
    }
    return true;
  }

 private:
  PositionedReader reader_;
  uint64_t size_;
  bool failed_ = false;
};

// The old file is projected for its CRC this many bytes at a time.
constexpr size_t kCrcWindow = 1 << 20;

// The CRC-32 of the projection of the `length` bytes of `source_fd`.
// OK, ERR_READ or ERR_PATCH_MEMORY.
int projected_crc32(int source_fd, uint64_t length, std::span<const zdelta::exe::Reference> table,
                    uint32_t* crc) {
  std::vector<unsigned char> window;
  try {
    // At least one byte and at most 1 MiB, whatever the old file's length.
    window.resize(std::min<uint64_t>(std::max<uint64_t>(length, 1), kCrcWindow));
  } catch (const std::bad_alloc&) {
    return ERR_PATCH_MEMORY;
  }
  *crc = 0;
  for (uint64_t at = 0; at < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(window.size(), length - at));
    // A short read and a failed one are both ERR_READ.
    if (pread_full(source_fd, window.data(), n, at) != static_cast<ssize_t>(n)) return ERR_READ;
    // Each window gets the references at its offset in the old file before it is hashed, so the
    // CRC covers the projection without holding it whole.
    zdelta::exe::ApplyReferences(table, at, window.data(), n);
    *crc = crc32_bzip2_update(*crc, window.data(), n);
    at += n;
  }
  return OK;
}

// The table of references `header` describes for the old file in
// `source_fd`. OK, ERR_READ, ERR_PATCH_MEMORY or ERR_PATCH_FORMAT.
int collect_references(const ExePatchHeader& header, int patch_fd, int source_fd,
                       std::vector<zdelta::exe::Reference>* table) {
  const PatchHeader& base = header.base;
  try {
    // At least one element, so an empty control block still has storage; the block is read from
    // just after the header.
    std::vector<unsigned char> control(std::max<uint32_t>(base.control_length, 1));
    if (pread_full(patch_fd, control.data(), base.control_length, exe_patch_header_size(header)) !=
        static_cast<ssize_t>(base.control_length)) {
      return ERR_READ;
    }
    std::vector<zdelta::exe::AlignedRun> runs;
    if (!aligned_runs_from_control(header, control.data(), &runs)) return ERR_PATCH_FORMAT;
    DescriptorBytes old_file(source_fd, base.source_length);
    if (!old_file.ok()) return ERR_PATCH_MEMORY;
    if (!zdelta::exe::CollectReferences(old_file, runs, header.new_loads, header.kinds, table))
      return old_file.failed() ? ERR_READ : ERR_PATCH_FORMAT;
  } catch (const std::bad_alloc&) {
    return ERR_PATCH_MEMORY;
  }
  return OK;
}

}  // namespace

int apply_exe_patch_fd(const ExePatchHeader& header, int patch_fd, int source_fd, int output_fd) {
  FileStamp before;
  // The old file is stamped before any of it is read, so a change during any of the reads below
  // shows at the end.
  if (!StampFile(source_fd, &before)) return ERR_READ;
  std::vector<zdelta::exe::Reference> table;
  int rv = collect_references(header, patch_fd, source_fd, &table);
  if (rv != OK) return rv;
  // The whole projection is checked before a byte is written: a table that
  // does not rebuild the generator's projection must never make a file.
  uint32_t crc;
  rv = projected_crc32(source_fd, header.base.source_length, table, &crc);
  if (rv != OK) return rv;
  // A projection that does not match is refused as malformed, before any output is written.
  if (crc != header.projected_crc32) return ERR_PATCH_FORMAT;
  // The blocks start after the header's segment entries; each block of the old file gets the
  // references for its offset before it is used. The table outlives the call, since it is captured
  // by reference.
  rv = apply_patch_fd_at(
      header.base, exe_patch_header_size(header), patch_fd, source_fd,
      [&table](uint64_t offset, unsigned char* bytes, size_t count) {
        zdelta::exe::ApplyReferences(table, offset, bytes, count);
      },
      output_fd, header.diff_runs ? DiffCoding::kRuns : DiffCoding::kPlain);
  // The projection and its check read the old file before the blocks did.
  FileStamp after;
  // The stamp is compared only when applying succeeded; a stamp that cannot be taken again counts
  // as a change.
  if (rv == OK && (!StampFile(source_fd, &after) || !SameStamp(before, after)))
    rv = ERR_CRC_MISMATCH;
  return rv;
}
