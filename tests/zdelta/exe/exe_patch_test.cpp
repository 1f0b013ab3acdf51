// SPDX-License-Identifier: MIT
// ZDELTX10 patches: the generator keeps them where they are smaller and
// they rebuild the new file through the applier; a header, an alignment or
// a projection that does not fit is refused (ERR_PATCH_FORMAT), never
// applied.
#include "zdelta/exe/exe_patch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "common/big_endian.h"
#include "common/errors.h"
#include "common/raii.h"
#include "tests/support/elf_builder.h"
#include "tools/mkupdate/delta.h"
#include "tools/mkupdate/item_stream.h"
#include "zdelta/crc32.h"
#include "zdelta/exe/exe_write.h"
#include "zdelta/plan.h"

namespace {

using elf_fixture::Bytes;

// Runs the in-memory applier on the body that follows the header. It returns whatever the applier
// wrote into a scratch file, even on failure, so tests can check that a refusal wrote nothing.
Bytes Apply(const ExePatchHeader& header, const Bytes& patch, const Bytes& old_data, int* rv) {
  UniqueFile out(tmpfile());
  *rv = apply_exe_patch_body(header, patch.data() + exe_patch_header_size(header), old_data.data(),
                             out.get());
  fflush(out.get());
  // After the flush, the stream position equals the number of bytes written.
  Bytes result(static_cast<size_t>(ftell(out.get())));
  rewind(out.get());
  EXPECT_EQ(fread(result.data(), 1, result.size(), out.get()), result.size());
  return result;
}

// The raw ZDELTX10 patch of the pair, as the generator makes it, with the
// diff block run-coded when `diff_runs`.
Bytes RawExePatch(const Bytes& old_data, const Bytes& new_data, bool diff_runs = false) {
  // Follows the generator's steps in order: a delta plan, its projection of the two files, the
  // optional switch to a run-coded diff block, then writing. The writer uses a sink that appends
  // each piece and returns true to accept it.
  zdelta::DeltaPlan plan;
  EXPECT_TRUE(zdelta::PlanDelta(old_data, new_data, &plan));
  zdelta::exe::ExeProjection projection;
  EXPECT_TRUE(mkupdate::ExeForm(old_data, new_data, plan, &projection));
  if (diff_runs) {
    EXPECT_TRUE(zdelta::exe::UseDiffRuns(new_data, plan, &projection));
  }
  Bytes patch;
  EXPECT_TRUE(
      zdelta::exe::WriteExePatch(new_data, plan, projection, [&](const unsigned char* d, size_t n) {
        patch.insert(patch.end(), d, d + n);
        return true;
      }));
  return patch;
}

// The bytes are left in an unnamed temporary file with the position at their end. Descriptor
// readers use pread, so the position matters only where the file receives output.
UniqueFile FileOf(const Bytes& bytes) {
  UniqueFile file(tmpfile());
  EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
  fflush(file.get());
  return file;
}

// MakePatch returns the compressed form. Once decompressed it must carry the ZDELTX10 tag, the old
// file's CRC and every projection kind, and it must rebuild the new file exactly.
TEST(ExePatch, GeneratorKeepsTheSmallerFormAndItRoundTrips) {
  const Bytes old_data = elf_fixture::ProgramOfCalls(4000, 0),
              new_data = elf_fixture::ProgramOfCalls(4000, 48);
  std::vector<unsigned char> patch;
  std::string error;
  ASSERT_TRUE(mkupdate::MakePatch(old_data, new_data, true, &patch, &error, ItemCodec::kXz))
      << error;
  Bytes raw;
  ASSERT_TRUE(mkupdate::LooksCompressed(patch) && mkupdate::Decompress(patch, &raw));
  ASSERT_GE(raw.size(), 8u);
  ASSERT_TRUE(is_exe_patch_tag(raw.data()));
  ExePatchHeader header;
  ASSERT_EQ(parse_exe_patch_header(raw.data(), raw.size(), raw.size(), &header), OK);
  EXPECT_EQ(header.base.source_crc32, crc32_bzip2(old_data.data(), old_data.size()));
  EXPECT_EQ(header.kinds, zdelta::exe::kAllProjectionKinds);
  int rv;
  EXPECT_EQ(Apply(header, raw, old_data, &rv), new_data);
  EXPECT_EQ(rv, OK);

  // Through the file interface the updater uses.
  UniqueFile file(tmpfile()), out(tmpfile());
  ASSERT_EQ(fwrite(raw.data(), 1, raw.size(), file.get()), raw.size());
  fflush(file.get());
  // The file is rewound because fwrite left the position at the end of the patch.
  rewind(file.get());
  ExePatchHeader read;
  ASSERT_EQ(read_exe_patch_header(file.get(), &read), OK);
  EXPECT_EQ(apply_exe_patch(read, file.get(), old_data.data(), out.get()), OK);
  // The output position shows how many bytes were written, and that must be the new file's size.
  EXPECT_EQ(ftell(out.get()), static_cast<long>(new_data.size()));
}

// The descriptor interface the patch action uses: the header and blocks
// read through pread whatever the offsets, the new file written from the
// output's own offset, and an old file shorter than declared a read error.
TEST(ExePatch, DescriptorsAsThePatchActionHoldsThem) {
  const Bytes old_data = elf_fixture::ProgramOfCalls(600, 0),
              new_data = elf_fixture::ProgramOfCalls(600, 48);
  const Bytes raw = RawExePatch(old_data, new_data);
  // out already holds one byte, with its position after that byte, so the new file must start at
  // offset 1.
  UniqueFile patch = FileOf(raw), old_file = FileOf(old_data), out = FileOf(Bytes{'x'});
  ExePatchHeader header;
  ASSERT_EQ(read_exe_patch_header_fd(fileno(patch.get()), &header), OK);
  ASSERT_EQ(
      apply_exe_patch_fd(header, fileno(patch.get()), fileno(old_file.get()), fileno(out.get())),
      OK);
  Bytes written(new_data.size() + 2);
  // Asking for two bytes more than expected shows that nothing was written past the new file.
  ASSERT_EQ(pread(fileno(out.get()), written.data(), written.size(), 0),
            static_cast<ssize_t>(new_data.size() + 1));
  written.resize(new_data.size() + 1);
  EXPECT_EQ(written.front(), 'x');
  EXPECT_EQ(Bytes(written.begin() + 1, written.end()), new_data);

  // An old file one byte shorter than the header declares is a read error, not a format error. A
  // patch one byte short is already refused at the header.
  UniqueFile short_old = FileOf(Bytes(old_data.begin(), old_data.end() - 1));
  UniqueFile unused(tmpfile());
  EXPECT_EQ(apply_exe_patch_fd(header, fileno(patch.get()), fileno(short_old.get()),
                               fileno(unused.get())),
            ERR_READ);
  UniqueFile cut = FileOf(Bytes(raw.begin(), raw.end() - 1));
  EXPECT_EQ(read_exe_patch_header_fd(fileno(cut.get()), &header), ERR_PATCH_FORMAT);
}

// A rebuild that changed a few bytes: the diff block is nearly all zeros.
Bytes FewBytesChanged(const Bytes& old_data) {
  // Three bytes are flipped by XOR with 0x5A: one at a third, one at half and one 40 before the
  // end. The size is kept, and the diff against the old file is zero everywhere else.
  Bytes new_data = old_data;
  for (size_t at : {old_data.size() / 3, old_data.size() / 2, old_data.size() - 40})
    new_data[at] ^= 0x5A;
  return new_data;
}

// What apply_exe_patch_fd writes for `patch` and `old_data`, and its result.
Bytes ApplyThroughDescriptors(const Bytes& patch, const Bytes& old_data, int* rv) {
  UniqueFile patch_file = FileOf(patch), old_file = FileOf(old_data), out(tmpfile());
  ExePatchHeader header;
  *rv = read_exe_patch_header_fd(fileno(patch_file.get()), &header);
  if (*rv == OK)
    *rv = apply_exe_patch_fd(header, fileno(patch_file.get()), fileno(old_file.get()),
                             fileno(out.get()));
  // The applier writes from the output descriptor's offset, so that offset afterwards is the
  // length written. After a refused header it stays 0 and the result is empty.
  Bytes written(static_cast<size_t>(lseek(fileno(out.get()), 0, SEEK_CUR)));
  EXPECT_EQ(pread(fileno(out.get()), written.data(), written.size(), 0),
            static_cast<ssize_t>(written.size()));
  return written;
}

TEST(ExePatch, RunCodedDiffBlockAppliesThroughBothInterfaces) {
  const Bytes old_data = elf_fixture::ProgramOfCalls(3000, 0);
  const Bytes new_data = FewBytesChanged(old_data);
  const Bytes plain = RawExePatch(old_data, new_data), runs = RawExePatch(old_data, new_data, true);
  ExePatchHeader header;
  ASSERT_EQ(parse_exe_patch_header(runs.data(), runs.size(), runs.size(), &header), OK);
  EXPECT_TRUE(header.diff_runs);
  EXPECT_EQ(header.kinds, zdelta::exe::kAllProjectionKinds);
  // Both patches are uncompressed here, and the run-coded one must be more than ten times smaller.
  EXPECT_LT(runs.size() * 10, plain.size());
  int rv;
  EXPECT_EQ(Apply(header, runs, old_data, &rv), new_data);
  EXPECT_EQ(rv, OK);
  EXPECT_EQ(ApplyThroughDescriptors(runs, old_data, &rv), new_data);
  EXPECT_EQ(rv, OK);

  // The generator takes the run-coded form for such a pair, once its
  // zeros are long enough to cost the compressors something.
  const Bytes old_large = elf_fixture::ProgramOfCalls(300000, 0);
  std::vector<unsigned char> patch;
  std::string error;
  ASSERT_TRUE(mkupdate::MakePatch(old_large, FewBytesChanged(old_large), true, &patch, &error,
                                  ItemCodec::kXz));
  Bytes raw;
  ASSERT_TRUE(mkupdate::Decompress(patch, &raw));
  ASSERT_EQ(parse_exe_patch_header(raw.data(), raw.size(), raw.size(), &header), OK);
  EXPECT_TRUE(header.diff_runs);
}

// `mkupdate diff --zdeltx10`: that form alone, whatever its size, and a
// clear error for files the projection does not read.
TEST(ExePatch, TheNewFormAloneOnRequest) {
  const Bytes old_data = elf_fixture::ProgramOfCalls(100, 0),
              new_data = elf_fixture::ProgramOfCalls(100, 48);
  std::vector<unsigned char> patch;
  std::string error;
  // The result is parsed as it comes back, with no decompression step.
  ASSERT_TRUE(mkupdate::MakeExePatch(old_data, new_data, false, &patch, &error, ItemCodec::kXz))
      << error;
  ExePatchHeader header;
  ASSERT_EQ(parse_exe_patch_header(patch.data(), patch.size(), patch.size(), &header), OK);
  int rv;
  EXPECT_EQ(Apply(header, patch, old_data, &rv), new_data);
  EXPECT_EQ(rv, OK);

  // A file of 'x' bytes of the same size is not an ELF file, so the request fails with this
  // message.
  const Bytes text(old_data.size(), 'x');
  EXPECT_FALSE(mkupdate::MakeExePatch(text, new_data, false, &patch, &error, ItemCodec::kXz));
  EXPECT_EQ(error, "not two x86-64 ELF files the projection reads");
}

// A plain diff block read as runs, or runs read as plain bytes: refused by
// both appliers, and the in-memory one writes nothing.
TEST(ExePatch, DiffBlockReadInTheOtherCodingIsRefused) {
  const Bytes old_data = elf_fixture::ProgramOfCalls(400, 0);
  const Bytes new_data = FewBytesChanged(old_data);
  Bytes plain = RawExePatch(old_data, new_data), runs = RawExePatch(old_data, new_data, true);
  // Byte 32 is the high byte of the kinds field, and its top bit marks a run-coded diff block.
  // After these two lines the plain patch claims runs and the run-coded one claims plain bytes.
  plain[32] |= 0x80;
  runs[32] &= 0x7F;
  ExePatchHeader header;
  // The run-coded patch marked as plain is refused by the header parser itself. The plain patch
  // marked as runs parses, then is refused while applying.
  EXPECT_EQ(parse_exe_patch_header(runs.data(), runs.size(), runs.size(), &header),
            ERR_PATCH_FORMAT);
  ASSERT_EQ(parse_exe_patch_header(plain.data(), plain.size(), plain.size(), &header), OK);
  int rv;
  EXPECT_TRUE(Apply(header, plain, old_data, &rv).empty());
  EXPECT_EQ(rv, ERR_PATCH_FORMAT);
  EXPECT_TRUE(ApplyThroughDescriptors(plain, old_data, &rv).empty());
  EXPECT_EQ(rv, ERR_PATCH_FORMAT);
}

// A run-coded block whose last run is malformed is refused before the
// first byte is written, through descriptors as in memory: the streamed
// applier checks the whole block first.
TEST(ExePatch, MalformedLastRunWritesNothing) {
  const Bytes old_data = elf_fixture::ProgramOfCalls(400, 0);
  Bytes patch = RawExePatch(old_data, FewBytesChanged(old_data), true);
  ExePatchHeader header;
  ASSERT_EQ(parse_exe_patch_header(patch.data(), patch.size(), patch.size(), &header), OK);
  // This is the end of the diff block: the header with its segment table, then the control and
  // diff blocks.
  const size_t diff_end =
      exe_patch_header_size(header) + header.base.control_length + header.base.diff_length;
  // The file ends unchanged, so the last run is zeros with a literal count
  // of 0; a count of 127 runs past the block.
  ASSERT_EQ(patch[diff_end - 1], 0);
  patch[diff_end - 1] = 0x7F;
  int rv;
  EXPECT_TRUE(Apply(header, patch, old_data, &rv).empty());
  EXPECT_EQ(rv, ERR_PATCH_FORMAT);
  EXPECT_TRUE(ApplyThroughDescriptors(patch, old_data, &rv).empty());
  EXPECT_EQ(rv, ERR_PATCH_FORMAT);
}

// Each case must still give a ZDELTA10 patch: an old file with a changed machine field, the bzip2
// codec, or the last argument false.
TEST(ExePatch, ZdeltaTenWhereTheNewFormIsNotAllowed) {
  const Bytes old_elf = elf_fixture::ProgramOfCalls(500, 0),
              new_elf = elf_fixture::ProgramOfCalls(500, 48);
  Bytes other_machine = old_elf;
  other_machine[18] = 183;
  const struct {
    const char* what;
    // The cases hold references to the local files above, which outlive the loop.
    const Bytes& old_data;
    ItemCodec codec;
    bool exe_form;
  } cases[] = {
      {"old file of another machine", other_machine, ItemCodec::kXz, true},
      {"bzip2, which older updaters read", old_elf, ItemCodec::kBzip2, true},
      {"the new form not wanted", old_elf, ItemCodec::kXz, false},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> patch;
    std::string error;
    // Every call must succeed; only the form it chooses differs.
    ASSERT_TRUE(
        mkupdate::MakePatch(c.old_data, new_elf, true, &patch, &error, c.codec, c.exe_form));
    Bytes raw;
    ASSERT_TRUE(mkupdate::Decompress(patch, &raw)) << c.what;
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 8), "ZDELTA10") << c.what;
  }
  // The same pair in xz with the new form allowed does take it.
  std::vector<unsigned char> patch;
  std::string error;
  // With xz and the new form allowed, the same pair gives ZDELTX10, so each case above is what
  // turned the choice.
  ASSERT_TRUE(mkupdate::MakePatch(old_elf, new_elf, true, &patch, &error, ItemCodec::kXz));
  Bytes raw;
  ASSERT_TRUE(mkupdate::Decompress(patch, &raw));
  EXPECT_EQ(std::string(raw.begin(), raw.begin() + 8), "ZDELTX10");
}

TEST(ExePatch, HeaderRefusals) {
  const Bytes old_data = elf_fixture::ProgramOfCalls(200, 0),
              new_data = elf_fixture::ProgramOfCalls(200, 48);
  const Bytes good = RawExePatch(old_data, new_data);
  ExePatchHeader header;
  ASSERT_EQ(parse_exe_patch_header(good.data(), good.size(), good.size(), &header), OK);
  // segments_end is the full header length, including the segment table.
  const size_t segments_end = exe_patch_header_size(header);
  // Damage lands at header offsets: 5 in the tag, 16 new_length, 20 control_length, 28
  // extra_length, 32 kinds, and 40 the segment count, with 43 its low byte. Growing control by one
  // and shrinking extra by one keeps the total but leaves a control block that is not a multiple
  // of 12.
  const struct {
    const char* what;
    std::function<void(Bytes*)> damage;
  } cases[] = {
      {"ZDELTA10 tag", [](Bytes* p) { (*p)[5] = 'A'; }},
      {"unknown kind", [](Bytes* p) { big_endian::PutU32(p->data() + 32, 16 | 15); }},
      {"seventeen segments", [](Bytes* p) { big_endian::PutU32(p->data() + 40, 17); }},
      {"one segment more than carried", [](Bytes* p) { (*p)[43] += 1; }},
      {"a byte short", [](Bytes* p) { p->pop_back(); }},
      {"a byte more", [](Bytes* p) { p->push_back(0); }},
      {"new length beyond the blocks",
       [](Bytes* p) { big_endian::PutU32(p->data() + 16, 0xFFFFFFFF); }},
      {"torn control triple",
       [](Bytes* p) {
         big_endian::PutU32(p->data() + 20, big_endian::GetU32(p->data() + 20) + 1);
         big_endian::PutU32(p->data() + 28, big_endian::GetU32(p->data() + 28) - 1);
       }},
      {"header cut in the segments", [segments_end](Bytes* p) { p->resize(segments_end - 1); }},
  };
  for (const auto& c : cases) {
    Bytes patch = good;
    c.damage(&patch);
    // The patch's own size is passed as both lengths, so a single byte more or less is refused.
    EXPECT_EQ(parse_exe_patch_header(patch.data(), patch.size(), patch.size(), &header),
              ERR_PATCH_FORMAT)
        << c.what;
  }
}

// Each change is made to copies of a header, patch and old file that apply cleanly. Each changed
// case must end in ERR_PATCH_FORMAT with no byte written.
TEST(ExePatch, ApplyRefusesWhatDoesNotProjectTheSame) {
  const Bytes old_data = elf_fixture::ProgramOfCalls(200, 0),
              new_data = elf_fixture::ProgramOfCalls(200, 48);
  const Bytes good = RawExePatch(old_data, new_data);
  ExePatchHeader header;
  ASSERT_EQ(parse_exe_patch_header(good.data(), good.size(), good.size(), &header), OK);
  int rv;
  ASSERT_EQ(Apply(header, good, old_data, &rv), new_data);

  // The last case writes 0x7FFFFFFF into the seek of the first control triple, which starts right
  // after the header. That seek makes the copy step read past the old file.
  const struct {
    const char* what;
    std::function<void(ExePatchHeader*, Bytes* patch, Bytes* old_data)> change;
  } cases[] = {
      {"projection of another file",
       [](ExePatchHeader* h, Bytes*, Bytes*) { h->projected_crc32 ^= 1; }},
      {"fewer kinds than the generator projected",
       [](ExePatchHeader* h, Bytes*, Bytes*) { h->kinds = zdelta::exe::kProjectRip; }},
      {"old file no longer an x86-64 ELF file",
       [](ExePatchHeader*, Bytes*, Bytes* o) { (*o)[18] = 3; }},
      {"new segment cut short",
       [](ExePatchHeader* h, Bytes*, Bytes*) { h->new_loads[0].filesz = 0x100; }},
      {"triple reading past the old file",
       [](ExePatchHeader* h, Bytes* p, Bytes*) {
         big_endian::PutU32(p->data() + exe_patch_header_size(*h) + 8, 0x7FFFFFFF);
       }},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case keep the cases independent of one another.
    ExePatchHeader h = header;
    Bytes patch = good, old_copy = old_data;
    c.change(&h, &patch, &old_copy);
    const Bytes written = Apply(h, patch, old_copy, &rv);
    EXPECT_EQ(rv, ERR_PATCH_FORMAT) << c.what;
    EXPECT_TRUE(written.empty()) << c.what;
  }
}

}  // namespace
