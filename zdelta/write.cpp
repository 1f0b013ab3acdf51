// SPDX-License-Identifier: MIT
#include "zdelta/write.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "zdelta/crc32.h"
#include "zdelta/diff_runs.h"
#include "zdelta/zdelta10.h"

namespace zdelta {
namespace {

using Bytes = std::span<const unsigned char>;

constexpr size_t kChunkSize = 64 * 1024;

// Collects output into fixed chunks so the sink sees few, large writes.
class ChunkedWriter {
 public:
  // The sink is held by reference and must outlive the writer.
  explicit ChunkedWriter(const ByteSink& sink)
      : sink_(sink), buffer_(new unsigned char[kChunkSize]) {}

  bool Put(const unsigned char* data, size_t size) {
    return Produce(size, [&](unsigned char* out, size_t n) {
      memcpy(out, data, n);
      data += n;
    });
  }
  // Puts new[i] - old[i] for i below `size`.
  bool PutDifference(const unsigned char* new_bytes, const unsigned char* old_bytes, size_t size) {
    // Differences wrap modulo 256: new byte 0x01 over old byte 0x03 gives 0xFE.
    return Produce(size, [&](unsigned char* out, size_t n) {
      for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(new_bytes[i] - old_bytes[i]);
      new_bytes += n;
      old_bytes += n;
    });
  }
  bool Flush() {
    // An empty buffer skips the sink call; used_ is reset even when the sink fails, so the
    // buffered bytes are dropped.
    const bool ok = used_ == 0 || sink_(buffer_.get(), used_);
    used_ = 0;
    return ok;
  }

 private:
  // Lets `fill(out, n)` write `size` bytes in pieces that fit the chunk.
  template <typename Fill>
  bool Produce(size_t size, Fill fill) {
    while (size > 0) {
      const size_t n = std::min(size, kChunkSize - used_);
      fill(buffer_.get() + used_, n);
      used_ += n;
      size -= n;
      // Only a full chunk is passed on here; a partial one waits for Flush.
      if (used_ == kChunkSize && !Flush()) return false;
    }
    return true;
  }

  const ByteSink& sink_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t used_ = 0;
};

bool WriteHeaderAndControls(const PatchForm& form, const DeltaPlan& plan, ChunkedWriter* out) {
  if (!out->Put(form.header.data(), form.header.size())) return false;
  for (const ControlTriple& triple : plan.controls) {
    unsigned char entry[kControlTripleSize];
    encode_control_triple(triple, entry);
    if (!out->Put(entry, kControlTripleSize)) return false;
  }
  return true;
}

// Calls `put(new_bytes, old_bytes, count)` for each diff run of `plan`, in
// order; false as soon as one returns false.
template <typename Put>
bool ForEachDiffRun(Bytes old_data, Bytes new_data, const DeltaPlan& plan, Put put) {
  // Positions follow the applier: the new position moves past the diff and extra bytes, the old
  // one past the diff bytes and then by source_seek. From 0 and 0, triple (10, 5, -3) leaves
  // new_pos 15 and old_pos 7.
  int64_t old_pos = 0, new_pos = 0;
  for (const ControlTriple& triple : plan.controls) {
    if (!put(new_data.data() + new_pos, old_data.data() + old_pos, triple.diff_count)) return false;
    new_pos += static_cast<int64_t>(triple.diff_count) + triple.extra_count;
    old_pos += static_cast<int64_t>(triple.diff_count) + triple.source_seek;
  }
  return true;
}

// Feeds the diff bytes of `plan` to `encoder` a bounded piece at a time.
bool EncodeDiffBlock(Bytes old_data, Bytes new_data, const DeltaPlan& plan,
                     DiffRunEncoder* encoder) {
  unsigned char piece[4096];
  // Finish runs only when every run was accepted.
  return ForEachDiffRun(
             old_data, new_data, plan,
             [&](const unsigned char* new_bytes, const unsigned char* old_bytes, size_t count) {
               for (size_t done = 0; done < count;) {
                 // The fixed 4096-byte piece bounds the memory used whatever the run length, so
                 // the encoder sees one long run as several Puts.
                 const size_t n = std::min(count - done, sizeof piece);
                 for (size_t i = 0; i < n; ++i)
                   piece[i] = static_cast<unsigned char>(new_bytes[done + i] - old_bytes[done + i]);
                 if (!encoder->Put(piece, n)) return false;
                 done += n;
               }
               return true;
             }) &&
         encoder->Finish();
}

bool WriteDiffBlock(const PatchForm& form, Bytes new_data, const DeltaPlan& plan,
                    ChunkedWriter* out) {
  // With diff_runs the differences go through the run coder; otherwise they are written raw.
  if (form.diff_runs) {
    DiffRunEncoder encoder(
        [out](const unsigned char* bytes, size_t size) { return out->Put(bytes, size); });
    return EncodeDiffBlock(form.diff_source, new_data, plan, &encoder);
  }
  return ForEachDiffRun(
      form.diff_source, new_data, plan,
      [out](const unsigned char* new_bytes, const unsigned char* old_bytes, size_t count) {
        return out->PutDifference(new_bytes, old_bytes, count);
      });
}

bool WriteExtraBlock(Bytes new_data, const DeltaPlan& plan, ChunkedWriter* out) {
  int64_t new_pos = 0;
  for (const ControlTriple& triple : plan.controls) {
    // The diff bytes of the triple come first in the new file, so they are skipped here.
    new_pos += triple.diff_count;
    if (!out->Put(new_data.data() + new_pos, triple.extra_count)) return false;
    new_pos += triple.extra_count;
  }
  return true;
}

}  // namespace

PatchHeader MakePatchHeader(Bytes old_data, Bytes new_data, const DeltaPlan& plan) {
  PatchHeader header{};
  header.source_length = static_cast<uint32_t>(old_data.size());
  header.source_crc32 = crc32_bzip2(old_data.data(), old_data.size());
  header.new_length = static_cast<uint32_t>(new_data.size());
  // The control block is kControlTripleSize bytes per triple.
  header.control_length = static_cast<uint32_t>(plan.controls.size() * kControlTripleSize);
  header.diff_length = static_cast<uint32_t>(plan.diff_length);
  header.extra_length = static_cast<uint32_t>(plan.extra_length);
  return header;
}

bool WriteForm(const PatchForm& form, Bytes new_data, const DeltaPlan& plan, const ByteSink& sink,
               const SectionEnd& section_end) {
  const uint64_t control_length = plan.controls.size() * kControlTripleSize;
  const uint64_t body = control_length + plan.diff_length + plan.extra_length;
  // Both the file limits and the 32-bit total are checked before any byte reaches the sink, so a
  // refused patch writes nothing.
  if (!CheckDeltaLimits(form.diff_source.size(), new_data.size()).empty() ||
      form.header.size() + body > UINT32_MAX) {
    return false;
  }
  ChunkedWriter out(sink);
  // Controls, diff bytes and extra bytes compress worse sorted together.
  auto end_section = [&] { return !section_end || (out.Flush() && section_end()); };
  // The && chain stops at the first step that fails, and nothing after it is written.
  return WriteHeaderAndControls(form, plan, &out) && end_section() &&
         WriteDiffBlock(form, new_data, plan, &out) && end_section() &&
         WriteExtraBlock(new_data, plan, &out) && out.Flush();
}

uint64_t RunCodedDiffLength(Bytes diff_source, Bytes new_data, const DeltaPlan& plan) {
  // This sink accepts and drops every byte, so the encoder only counts how many it would write.
  DiffRunEncoder encoder([](const unsigned char*, size_t) { return true; });
  (void)EncodeDiffBlock(diff_source, new_data, plan, &encoder);  // never refused
  return encoder.written();
}

bool WritePatch(Bytes old_data, Bytes new_data, const DeltaPlan& plan, const ByteSink& sink,
                const SectionEnd& section_end) {
  // A zeroed header of kPatchHeaderSize bytes, diffed against the old file, with diff_runs left
  // false.
  PatchForm form{std::vector<unsigned char>(kPatchHeaderSize), old_data};
  encode_patch_header(MakePatchHeader(old_data, new_data, plan), form.header.data());
  return WriteForm(form, new_data, plan, sink, section_end);
}

}  // namespace zdelta
