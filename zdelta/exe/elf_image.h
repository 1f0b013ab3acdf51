// SPDX-License-Identifier: MIT
// What the projection needs to know of a 64-bit little-endian x86-64 ELF
// file: its loaded segments and its sections. The file may be damaged or
// altered (it is the old file on a user's machine), so every table is
// checked against the file's bounds, and anything not understood makes
// the whole file refused: the caller then treats it as plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zdelta::exe {

// A PT_LOAD program header: file bytes [offset, offset + filesz) appear at
// [vaddr, vaddr + filesz), followed by zeros up to vaddr + memsz.
struct Segment {
  uint64_t offset = 0;
  uint64_t vaddr = 0;
  uint64_t filesz = 0;
  uint64_t memsz = 0;
};

struct Section {
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t addr = 0;
  uint64_t offset = 0;
  uint64_t size = 0;  // for SHT_NOBITS, no file bytes
  uint64_t entsize = 0;
};

inline constexpr uint32_t kShtProgbits = 1;
inline constexpr uint32_t kShtRela = 4;
inline constexpr uint32_t kShtNobits = 8;
inline constexpr uint32_t kShtRelr = 19;
inline constexpr uint64_t kShfExecinstr = 4;

// A file's bytes, read at any offset: held in memory, or read from a
// descriptor by the applier so that a large old file is never held whole.
class FileBytes {
 public:
  virtual ~FileBytes() = default;
  [[nodiscard]] virtual uint64_t size() const = 0;
  // Copies the `count` bytes at `offset` to `out`. False when they are not
  // all inside the file, or (failed() then true) cannot be read.
  [[nodiscard]] virtual bool Read(uint64_t offset, size_t count, unsigned char* out) = 0;
  // True once a read failed for a reason other than the bounds.
  [[nodiscard]] virtual bool failed() const { return false; }
};

// FileBytes over bytes in memory, which the caller keeps alive.
class MemoryBytes final : public FileBytes {
 public:
  explicit MemoryBytes(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  bool Read(uint64_t offset, size_t count, unsigned char* out) override;

 private:
  std::span<const unsigned char> bytes_;
};

// Load segments beyond this many make a file refused.
inline constexpr size_t kMaxSegments = 16;

struct ElfImage {
  std::vector<Segment> loads;  // ascending, non-overlapping vaddr ranges
  std::vector<Section> sections;

  // The file offset of the byte loaded at `vaddr`, when a segment loads one
  // from the file there.
  [[nodiscard]] std::optional<uint64_t> OffsetOf(uint64_t vaddr) const;
  // The address the file byte at `offset` is loaded at, if any.
  [[nodiscard]] std::optional<uint64_t> AddressOf(uint64_t offset) const;
};

// True when `file` starts like a 64-bit little-endian x86-64 executable or
// shared object (the header only).
[[nodiscard]] bool LooksLikeElfX86_64(std::span<const unsigned char> file);

// Reads the program and section headers of `file` into `image`. False when
// the file is not a 64-bit little-endian x86-64 ET_EXEC or ET_DYN file, or
// any header or table lies outside the file or contradicts another; then
// `image` is empty.
[[nodiscard]] bool ReadElfImage(std::span<const unsigned char> file, ElfImage* image);
// The same for a file read through `file`; only its headers are read. Also
// false when a read fails (file.failed() then says so).
[[nodiscard]] bool ReadElfImage(FileBytes& file, ElfImage* image);

}  // namespace zdelta::exe
