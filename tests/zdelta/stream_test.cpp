// SPDX-License-Identifier: MIT
// The bounded-memory applier and its pieces: the positioned reader of the
// old file, the sequential reader of a patch block, the output writer, the
// applier against the in-memory one, and its peak memory on a large file.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/raii.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"
#include "tests/support/zdelta_builder.h"
#include "zdelta/apply.h"
#include "zdelta/crc32.h"
#include "zdelta/output_writer.h"
#include "zdelta/positioned_reader.h"
#include "zdelta/zdelta10.h"

namespace {

using test_formats::ControlBytes;
using test_formats::MakeHeader;
using test_formats::MakePatch;
using test_formats::Triple;
using testing_support::ReadFile;
using testing_support::RunInChild;
using testing_support::TempDir;
using testing_support::WriteFile;

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 random(seed);
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

std::string AsString(const unsigned char* bytes, size_t n) {
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

// ---------------------------------------------------------------- positioned reader

struct CacheShape {
  size_t block_size;
  size_t blocks;
};

// Reads at random positions, forwards and back, always get the file's own
// bytes: whatever the cache keeps or throws out, including the short last
// block and a cache larger than the file.
TEST(PositionedReader, RandomReadsReturnTheFilesBytes) {
  TempDir dir;
  const std::string file = Pattern(1000, 1);
  WriteFile(dir / "f", file);
  UniqueFd fd(open((dir / "f").c_str(), O_RDONLY));
  for (CacheShape shape : {CacheShape{7, 1}, CacheShape{7, 3}, CacheShape{64, 4},
                           CacheShape{4096, 8}, CacheShape{1, 1}}) {
    SCOPED_TRACE(std::to_string(shape.block_size) + " x " + std::to_string(shape.blocks));
    PositionedReader reader(fd.get(), file.size(), shape.block_size, shape.blocks);
    ASSERT_TRUE(reader.ok());
    std::mt19937 random(shape.block_size * 31 + shape.blocks);
    for (int i = 0; i < 2000; ++i) {
      const uint64_t position = random() % file.size();
      const size_t count = 1 + random() % std::min<size_t>(file.size() - position, 50);
      const unsigned char* bytes;
      size_t available;
      ASSERT_EQ(reader.Read(position, count, &bytes, &available), OK);
      const size_t block_left = shape.block_size - position % shape.block_size;
      ASSERT_EQ(available, std::min(count, block_left)) << position;
      ASSERT_EQ(AsString(bytes, available), file.substr(position, available)) << position;
    }
  }
}

// The file holds fewer bytes than the caller was told (it shrank after its
// check): a read error where the missing bytes are needed, never bytes
// from an older read.
TEST(PositionedReader, FileShorterThanLengthIsReadError) {
  TempDir dir;
  WriteFile(dir / "f", "0123456789");
  UniqueFd fd(open((dir / "f").c_str(), O_RDONLY));
  PositionedReader reader(fd.get(), 14, 4, 2);
  const unsigned char* bytes;
  size_t available;
  ASSERT_EQ(reader.Read(4, 4, &bytes, &available), OK);
  EXPECT_EQ(AsString(bytes, available), "4567");
  EXPECT_EQ(reader.Read(9, 1, &bytes, &available), ERR_READ);   // block 8..11 has 2 of 4
  EXPECT_EQ(reader.Read(12, 2, &bytes, &available), ERR_READ);  // no byte of it at all
  EXPECT_EQ(reader.Read(1, 2, &bytes, &available), OK);
  EXPECT_EQ(AsString(bytes, available), "12");
}

TEST(PositionedReader, UnreadableDescriptorIsReadError) {
  TempDir dir;
  WriteFile(dir / "f", "0123456789");
  UniqueFd fd(open((dir / "f").c_str(), O_WRONLY));
  PositionedReader reader(fd.get(), 10);
  const unsigned char* bytes;
  size_t available;
  EXPECT_EQ(reader.Read(0, 1, &bytes, &available), ERR_READ);
  EXPECT_EQ(errno, EBADF);
}

// ---------------------------------------------------------------- sequential reader

TEST(SequentialReader, ReadsItsRegionAcrossRefills) {
  TempDir dir;
  WriteFile(dir / "f", "headerABCDEFGHIJKLMNOPtrailer");
  UniqueFd fd(open((dir / "f").c_str(), O_RDONLY));
  SequentialReader reader(fd.get(), 6, 16, 5);
  ASSERT_TRUE(reader.ok());
  const unsigned char* bytes;
  size_t available;
  ASSERT_EQ(reader.Peek(3, &bytes, &available), OK);
  EXPECT_EQ(AsString(bytes, available), "ABC");
  reader.Skip(2);
  // Only what the buffer holds: the rest of the first five bytes.
  ASSERT_EQ(reader.Peek(10, &bytes, &available), OK);
  EXPECT_EQ(AsString(bytes, available), "CDE");
  reader.Skip(3);
  unsigned char out[11];
  ASSERT_EQ(reader.ReadExact(out, sizeof out), OK);
  EXPECT_EQ(AsString(out, sizeof out), "FGHIJKLMNOP");
}

TEST(SequentialReader, RegionPastTheFilesEndIsReadError) {
  TempDir dir;
  WriteFile(dir / "f", "0123456789");
  UniqueFd fd(open((dir / "f").c_str(), O_RDONLY));
  SequentialReader reader(fd.get(), 4, 10, 4);
  unsigned char out[4];
  ASSERT_EQ(reader.ReadExact(out, 4), OK);
  EXPECT_EQ(AsString(out, 4), "4567");
  EXPECT_EQ(reader.ReadExact(out, 4), ERR_READ);
}

// ---------------------------------------------------------------- output writer

TEST(OutputWriter, GathersAndPassesThroughInOrder) {
  TempDir dir;
  UniqueFd fd(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  OutputWriter writer(fd.get(), 4);
  ASSERT_TRUE(writer.ok());
  std::string expected;
  auto append = [&](const std::string& s) {
    expected += s;
    return writer.Append(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  auto produce = [&](char c, size_t n) {
    while (n > 0) {
      unsigned char* at;
      size_t room;
      if (writer.Room(&at, &room) != OK) return ERR_WRITE;
      size_t made = std::min(room, n);
      std::fill_n(at, made, static_cast<unsigned char>(c));
      writer.Commit(made);
      expected.append(made, c);
      n -= made;
    }
    return OK;
  };
  EXPECT_EQ(append("ab"), OK);
  EXPECT_EQ(produce('x', 9), OK);
  EXPECT_EQ(append("0123456789"), OK);  // larger than the buffer: straight through
  EXPECT_EQ(append(""), OK);
  EXPECT_EQ(append("cde"), OK);
  EXPECT_EQ(produce('y', 1), OK);
  EXPECT_EQ(writer.Flush(), OK);
  EXPECT_EQ(ReadFile(dir / "out"), expected);
}

TEST(OutputWriter, RefusedWritesAreWriteErrors) {
  TempDir dir;
  WriteFile(dir / "ro", "");
  const unsigned char bytes[8] = {};
  for (const std::string& path : {std::string("/dev/full"), dir / "ro"}) {
    SCOPED_TRACE(path);
    UniqueFd fd(open(path.c_str(), path == "/dev/full" ? O_WRONLY : O_RDONLY));
    ASSERT_TRUE(fd);
    OutputWriter small(fd.get(), 16);
    EXPECT_EQ(small.Append(bytes, 3), OK) << "only gathered";
    EXPECT_EQ(small.Flush(), ERR_WRITE);
    OutputWriter direct(fd.get(), 4);
    EXPECT_EQ(direct.Append(bytes, 8), ERR_WRITE);
  }
}

// ---------------------------------------------------------------- against the in-memory applier

struct Outcome {
  int code;
  std::string output;
};

Outcome ApplyInMemory(const std::string& patch, const std::string& source, const TempDir& dir) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(patch.data());
  PatchHeader header;
  EXPECT_EQ(parse_patch_header(bytes, patch.size(), &header), OK);
  UniqueFile out(fopen((dir / "memory.out").c_str(), "wb"));
  int code = apply_patch_body(header, bytes + kPatchHeaderSize,
                              reinterpret_cast<const unsigned char*>(source.data()), out.get());
  out.reset();
  return {code, ReadFile(dir / "memory.out")};
}

// `source` is already in dir/source.
Outcome ApplyStreamed(const std::string& patch, const TempDir& dir) {
  WriteFile(dir / "patch", patch);
  PatchHeader header;
  EXPECT_EQ(parse_patch_header(reinterpret_cast<const unsigned char*>(patch.data()), patch.size(),
                               &header),
            OK);
  UniqueFd patch_fd(open((dir / "patch").c_str(), O_RDONLY));
  UniqueFd source_fd(open((dir / "source").c_str(), O_RDONLY));
  UniqueFd out(open((dir / "stream.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  int code = apply_patch_fd(header, patch_fd.get(), source_fd.get(), out.get());
  return {code, ReadFile(dir / "stream.out")};
}

// A patch of random triples over a source larger than the reader's cache:
// runs that cross its blocks and buffers, seeks anywhere in the source
// (so cached blocks are thrown out and read again), long and short extra
// runs.
std::string RandomPatch(const std::string& source, std::mt19937* random) {
  std::vector<Triple> triples;
  std::string diff, extra;
  uint64_t position = 0;
  for (int i = 0; i < 30; ++i) {
    uint32_t diff_count =
        static_cast<uint32_t>(std::min<uint64_t>((*random)() % 300000, source.size() - position));
    uint32_t extra_count = (*random)() % 4 == 0 ? (*random)() % 1500000 : (*random)() % 100;
    position += diff_count;
    uint64_t target = (*random)() % (source.size() + 1);
    triples.push_back(
        {diff_count, extra_count,
         static_cast<int32_t>(static_cast<int64_t>(target) - static_cast<int64_t>(position))});
    position = target;
    // Mostly small values, as a real diff block holds.
    const size_t at = diff.size();
    diff.resize(at + diff_count);
    for (uint32_t k = 0; k < diff_count; ++k) diff[at + k] = static_cast<char>((k * k >> 9) % 3);
    extra.append(extra_count, static_cast<char>('A' + i % 26));
  }
  return MakePatch(triples, diff, extra, static_cast<uint32_t>(source.size()));
}

TEST(StreamedApply, MatchesInMemoryApplierOnRandomPatches) {
  TempDir dir;
  const std::string source = Pattern((9 << 20) + 123, 7);  // past the 8 MiB cache
  WriteFile(dir / "source", source);
  std::mt19937 random(11);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string patch = RandomPatch(source, &random);
    const Outcome memory = ApplyInMemory(patch, source, dir);
    ASSERT_EQ(memory.code, OK);
    const Outcome streamed = ApplyStreamed(patch, dir);
    EXPECT_EQ(streamed.code, OK);
    ASSERT_EQ(streamed.output.size(), memory.output.size());
    EXPECT_TRUE(streamed.output == memory.output);
  }
}

// Damaged control blocks (the header still matching the sizes): the same
// code and the same bytes written before it, whatever the damage.
TEST(StreamedApply, DamagedPatchesGiveTheInMemoryCodeAndOutput) {
  TempDir dir;
  const std::string source = Pattern(5000, 3);
  WriteFile(dir / "source", source);
  const std::string good =
      MakePatch({{1000, 20, 500}, {2000, 0, -3000}, {1500, 300, 100}, {400, 5, 0}},
                Pattern(4900, 4), Pattern(325, 5), 5000);
  std::mt19937 random(5);
  int refused = 0;
  for (int round = 0; round < 150; ++round) {
    std::string damaged = good;
    const size_t control_bytes = 4 * kControlTripleSize;
    for (int flips = 1 + random() % 3; flips > 0; --flips) {
      damaged[kPatchHeaderSize + random() % control_bytes] ^= static_cast<char>(1 << random() % 8);
    }
    const Outcome memory = ApplyInMemory(damaged, source, dir);
    const Outcome streamed = ApplyStreamed(damaged, dir);
    ASSERT_EQ(streamed.code, memory.code) << round;
    ASSERT_TRUE(streamed.output == memory.output) << round;
    refused += memory.code != OK;
  }
  EXPECT_GT(refused, 75) << "the damage should mostly be caught";
}

TEST(StreamedApply, ShortPatchOrSourceIsReadError) {
  TempDir dir;
  const std::string patch = MakePatch({{2, 1, 0}}, std::string(2, '\0'), "X", 4);
  PatchHeader header;
  ASSERT_EQ(parse_patch_header(reinterpret_cast<const unsigned char*>(patch.data()), patch.size(),
                               &header),
            OK);
  struct Case {
    const char* name;
    std::string patch, source;
  };
  for (const Case& c : {Case{"PatchStopsInDiffBlock", patch.substr(0, 32 + 12 + 1), "abcd"},
                        Case{"PatchStopsInControlBlock", patch.substr(0, 32 + 5), "abcd"},
                        Case{"SourceShorterThanHeaderSays", patch, "a"}}) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "patch", c.patch);
    WriteFile(dir / "source", c.source);
    UniqueFd patch_fd(open((dir / "patch").c_str(), O_RDONLY));
    UniqueFd source_fd(open((dir / "source").c_str(), O_RDONLY));
    UniqueFd out(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    EXPECT_EQ(apply_patch_fd(header, patch_fd.get(), source_fd.get(), out.get()), ERR_READ);
    EXPECT_EQ(ReadFile(dir / "out"), "");
  }
}

TEST(StreamedApply, RefusedOutputIsWriteError) {
  TempDir dir;
  const std::string source = Pattern(3 << 20, 9);
  WriteFile(dir / "source", source);
  // Small (only the last flush fails) and larger than the writer's buffer.
  for (uint32_t n : {4u, 3u << 20}) {
    const std::string patch = MakePatch({{n, 1, 0}}, std::string(n, '\1'), "X", n);
    WriteFile(dir / "patch", patch);
    PatchHeader header;
    ASSERT_EQ(parse_patch_header(reinterpret_cast<const unsigned char*>(patch.data()), patch.size(),
                                 &header),
              OK);
    UniqueFd patch_fd(open((dir / "patch").c_str(), O_RDONLY));
    UniqueFd source_fd(open((dir / "source").c_str(), O_RDONLY));
    UniqueFd out(open("/dev/full", O_WRONLY));
    EXPECT_EQ(apply_patch_fd(header, patch_fd.get(), source_fd.get(), out.get()), ERR_WRITE) << n;
  }
}

// The old file read through a filter (as the executable-aware form reads
// its projection), and an old file that changes while the applier reads it:
// a new file made of two versions' bytes must not pass.
TEST(StreamedApply, FilterAndOldFileChangedUnderIt) {
  TempDir dir;
  const std::string source = Pattern(300000, 2);
  WriteFile(dir / "source", source);
  const std::string patch =
      MakePatch({{200000, 3, 50000}, {40000, 0, 0}}, std::string(240000, '\0'), "xyz", 300000);
  WriteFile(dir / "patch", patch);
  PatchHeader header;
  ASSERT_EQ(parse_patch_header(reinterpret_cast<const unsigned char*>(patch.data()), patch.size(),
                               &header),
            OK);
  const auto Expected = [](const std::string& old) {
    return old.substr(0, 200000) + "xyz" + old.substr(250000, 40000);
  };
  struct Case {
    const char* name;
    bool change_file;
    int code;
  };
  for (const Case& c :
       {Case{"Unchanged", false, OK}, Case{"ChangedMeanwhile", true, ERR_CRC_MISMATCH}}) {
    SCOPED_TRACE(c.name);
    UniqueFd patch_fd(open((dir / "patch").c_str(), O_RDONLY));
    UniqueFd source_fd(open((dir / "source").c_str(), O_RDWR));
    UniqueFd out(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    std::vector<uint64_t> blocks;
    const int fd = source_fd.get();
    const BlockFilter filter = [&](uint64_t offset, unsigned char* bytes, size_t) {
      blocks.push_back(offset);
      bytes[0] = static_cast<unsigned char>(bytes[0] + 1);  // the projection's stand-in
      // Another writer appends to the old file once the apply is under way.
      if (c.change_file && blocks.size() == 1) {
        ASSERT_EQ(pwrite(fd, "!", 1, 300000), 1);
      }
    };
    EXPECT_EQ(apply_patch_fd_at(header, kPatchHeaderSize, patch_fd.get(), source_fd.get(), filter,
                                out.get()),
              c.code);
    // Each block once, and its first byte as the filter left it.
    std::vector<uint64_t> sorted = blocks;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    std::string filtered = source;
    for (uint64_t block : blocks) filtered[block] = static_cast<char>(filtered[block] + 1);
    if (c.code == OK) {
      EXPECT_TRUE(ReadFile(dir / "out") == Expected(filtered));
    }
    WriteFile(dir / "source", source);
  }
}

// A 128 MiB file, patched in a child so that its peak is its own: the old
// file and the patch are sparse (cheap to make and to read), the output
// goes to /dev/null. Holding either file whole would pass the bound.
TEST(StreamedApply, LargeFileStaysUnderMemoryBound) {
  constexpr uint32_t kSize = 128u << 20;
  constexpr long kBoundKiB = 64 << 10;
  TempDir dir;
  WriteFile(dir / "patch",
            MakeHeader(kSize, 0, kSize, 12, kSize, 0) + ControlBytes({{kSize, 0, 0}}));
  ASSERT_EQ(truncate((dir / "patch").c_str(), off_t{kPatchHeaderSize} + 12 + kSize), 0);
  WriteFile(dir / "source", "");
  ASSERT_EQ(truncate((dir / "source").c_str(), kSize), 0);

  const int status = RunInChild([&] {
    unsigned char bytes[kPatchHeaderSize];
    UniqueFd patch_fd(open((dir / "patch").c_str(), O_RDONLY));
    UniqueFd source_fd(open((dir / "source").c_str(), O_RDONLY));
    UniqueFd out(open("/dev/null", O_WRONLY));
    PatchHeader header;
    if (pread(patch_fd.get(), bytes, sizeof bytes, 0) != sizeof bytes ||
        parse_patch_header(bytes, off_t{kPatchHeaderSize} + 12 + kSize, &header) != OK) {
      return 2;
    }
    if (apply_patch_fd(header, patch_fd.get(), source_fd.get(), out.get()) != OK) return 3;
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 4;
    fprintf(stderr, "peak resident: %ld KiB\n", usage.ru_maxrss);
    return usage.ru_maxrss < kBoundKiB ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "1: over the bound, 2-4: setup";
}

}  // namespace
