// SPDX-License-Identifier: MIT
#include "zdelta/exe/elf_image.h"

#include <cstring>

#include "zdelta/exe/little_endian.h"

namespace zdelta::exe {
namespace {

// Sizes of the 64-bit ELF header, program header and section header entries; PT_LOAD, ET_EXEC,
// ET_DYN and EM_X86_64 are the ELF values.
constexpr size_t kHeaderSize = 64;
constexpr size_t kProgramHeaderSize = 56;
constexpr size_t kSectionHeaderSize = 64;
constexpr uint32_t kPtLoad = 1;
constexpr uint16_t kEtExec = 2, kEtDyn = 3;
constexpr uint16_t kEmX86_64 = 62;

// [offset, offset + size) lies inside a file of `file_size` bytes.
bool Inside(uint64_t offset, uint64_t size, uint64_t file_size) {
  // Written as a subtraction so that offset + size cannot wrap: with offset 10 and size
  // UINT64_MAX, the sum would wrap, but size exceeds file_size - 10 and is refused.
  return offset <= file_size && size <= file_size - offset;
}

// `count` bytes of `file` at `offset`, read into `table`.
bool ReadTable(FileBytes& file, uint64_t offset, size_t count, std::vector<unsigned char>* table) {
  // The table is resized before the bounds check, so it is resized even when the read is refused.
  table->resize(count);
  return Inside(offset, count, file.size()) && file.Read(offset, count, table->data());
}

bool ReadLoads(FileBytes& file, const unsigned char* h, ElfImage* image) {
  // e_phoff, e_phentsize and e_phnum of the 64-bit header.
  const uint64_t phoff = GetU64(h + 32);
  const uint16_t phentsize = GetU16(h + 54), phnum = GetU16(h + 56);
  // A file with no program headers is accepted with no loads.
  if (phnum == 0) return true;
  std::vector<unsigned char> table;
  // Entries of any other size are refused rather than stepped over.
  if (phentsize != kProgramHeaderSize ||
      !ReadTable(file, phoff, size_t{phnum} * kProgramHeaderSize, &table)) {
    return false;
  }
  for (uint16_t i = 0; i < phnum; ++i) {
    const unsigned char* p = table.data() + size_t{i} * kProgramHeaderSize;
    if (GetU32(p) != kPtLoad) continue;
    // p_offset, p_vaddr, p_filesz and p_memsz.
    Segment s{GetU64(p + 8), GetU64(p + 16), GetU64(p + 32), GetU64(p + 40)};
    // The last test keeps vaddr + memsz from wrapping, as the overlap test below adds them.
    if (s.filesz > s.memsz || !Inside(s.offset, s.filesz, file.size()) ||
        s.memsz > UINT64_MAX - s.vaddr) {
      return false;
    }
    if (!image->loads.empty()) {
      const Segment& last = image->loads.back();
      // Each load must start at or after the end of the previous one, which keeps the loads
      // ascending and non-overlapping, so OffsetOf finds at most one segment.
      if (s.vaddr < last.vaddr + last.memsz) return false;
    }
    // A seventeenth load refuses the file.
    if (image->loads.size() == kMaxSegments) return false;
    image->loads.push_back(s);
  }
  return true;
}

bool ReadSections(FileBytes& file, const unsigned char* h, ElfImage* image) {
  // e_shoff, e_shentsize and e_shnum.
  const uint64_t shoff = GetU64(h + 40);
  const uint16_t shentsize = GetU16(h + 58), shnum = GetU16(h + 60);
  // No section table at all, or the extended numbering that keeps the count
  // elsewhere: not handled.
  std::vector<unsigned char> table;
  if (shnum == 0 || shentsize != kSectionHeaderSize ||
      !ReadTable(file, shoff, size_t{shnum} * kSectionHeaderSize, &table)) {
    return false;
  }
  image->sections.reserve(shnum);
  for (uint16_t i = 0; i < shnum; ++i) {
    const unsigned char* p = table.data() + size_t{i} * kSectionHeaderSize;
    // sh_type, sh_flags, sh_addr, sh_offset, sh_size and sh_entsize.
    Section s{GetU32(p + 4),  GetU64(p + 8),  GetU64(p + 16),
              GetU64(p + 24), GetU64(p + 32), GetU64(p + 56)};
    // NOBITS and type 0 sections have no file bytes, so their offsets are not checked.
    if (s.type != kShtNobits && s.type != 0 && !Inside(s.offset, s.size, file.size())) {
      return false;
    }
    image->sections.push_back(s);
  }
  return true;
}

}  // namespace

bool MemoryBytes::Read(uint64_t offset, size_t count, unsigned char* out) {
  if (!Inside(offset, count, bytes_.size())) return false;
  // With a count of 0, an empty span's data pointer is never passed to memcpy.
  if (count > 0) memcpy(out, bytes_.data() + offset, count);
  return true;
}

std::optional<uint64_t> ElfImage::OffsetOf(uint64_t vaddr) const {
  for (const Segment& s : loads) {
    // Only the first filesz bytes of a segment come from the file; addresses up to memsz hold
    // zeros and have no offset.
    if (vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz) return s.offset + (vaddr - s.vaddr);
  }
  return std::nullopt;
}

std::optional<uint64_t> ElfImage::AddressOf(uint64_t offset) const {
  for (const Segment& s : loads) {
    if (offset >= s.offset && offset - s.offset < s.filesz) return s.vaddr + (offset - s.offset);
  }
  return std::nullopt;
}

bool LooksLikeElfX86_64(std::span<const unsigned char> file) {
  // Magic, class 2 (64-bit), data 1 (little-endian) and version 1.
  static constexpr unsigned char kIdent[] = {0x7F, 'E', 'L', 'F', 2 /*64-bit*/, 1 /*LE*/, 1};
  if (file.size() < kHeaderSize || memcmp(file.data(), kIdent, sizeof kIdent) != 0) return false;
  const uint16_t type = GetU16(file.data() + 16);
  // e_type, e_machine, and e_ehsize, which must be the 64 bytes of a 64-bit header.
  return (type == kEtExec || type == kEtDyn) && GetU16(file.data() + 18) == kEmX86_64 &&
         GetU16(file.data() + 52) == kHeaderSize;
}

bool ReadElfImage(std::span<const unsigned char> file, ElfImage* image) {
  MemoryBytes bytes(file);
  return ReadElfImage(bytes, image);
}

bool ReadElfImage(FileBytes& file, ElfImage* image) {
  *image = ElfImage{};
  unsigned char header[kHeaderSize];
  // The header is checked before any table offset in it is trusted; sections are not read once the
  // loads fail.
  if (file.size() < kHeaderSize || !file.Read(0, kHeaderSize, header) ||
      !LooksLikeElfX86_64(std::span<const unsigned char>(header, kHeaderSize)) ||
      !ReadLoads(file, header, image) || !ReadSections(file, header, image)) {
    *image = ElfImage{};
    return false;
  }
  return true;
}

}  // namespace zdelta::exe
