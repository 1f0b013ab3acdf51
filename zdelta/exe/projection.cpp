// SPDX-License-Identifier: MIT
#include "zdelta/exe/projection.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <map>
#include <new>
#include <optional>

#include "zdelta/exe/little_endian.h"
#include "zdelta/exe/relocations.h"
#include "zdelta/exe/x86_decode.h"

namespace zdelta::exe {
namespace {

// Old file positions and addresses to new ones, as the alignment and the
// two files' load segments say.
class AddressMap {
 public:
  AddressMap(const ElfImage& old_image, std::span<const AlignedRun> runs,
             std::span<const Segment> new_loads, uint64_t old_size)
      : old_(old_image), new_loads_(new_loads.begin(), new_loads.end()) {
    std::vector<AlignedRun> valid;
    valid.reserve(runs.size());
    for (const AlignedRun& r : runs) {
      // Only runs inside the old file and below 2^62 on the new side: the
      // arithmetic below then cannot wrap.
      if (r.length == 0 || r.old_start > old_size || r.length > old_size - r.old_start ||
          r.new_start > (uint64_t{1} << 62) || r.length > (uint64_t{1} << 62)) {
        continue;
      }
      valid.push_back(r);
    }
    // Where runs overlap on the old side, the longer one says where the
    // bytes went: a generator also takes short matches of common bytes
    // (padding, a few instructions) from anywhere in the old file, and
    // those say nothing about their surroundings. A full key, so equal
    // lengths sort the same way everywhere.
    std::sort(valid.begin(), valid.end(), [](const AlignedRun& a, const AlignedRun& b) {
      if (a.length != b.length) return a.length > b.length;
      if (a.old_start != b.old_start) return a.old_start < b.old_start;
      return a.new_start < b.new_start;
    });
    std::map<uint64_t, AlignedRun> painted;  // by old_start, disjoint
    for (const AlignedRun& r : valid) Paint(r, &painted);
    runs_.reserve(painted.size());
    for (const auto& [start, run] : painted) runs_.push_back(run);
  }

  // The new position of old file position `offset`: inside a run exactly,
  // between runs moved like the last run before it.
  std::optional<uint64_t> MapOffset(uint64_t offset) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), offset,
                               [](uint64_t x, const AlignedRun& r) { return x < r.old_start; });
    if (it == runs_.begin()) return std::nullopt;
    --it;
    const uint64_t moved = it->new_start + (offset - it->old_start);
    if (moved < it->new_start || moved > (uint64_t{1} << 62)) return std::nullopt;
    return moved;
  }

  // The new address of old address `vaddr`. Bytes loaded from the file go
  // through MapOffset and the new segments; zero-filled bytes past a
  // segment's file part keep their distance to the end of that part in the
  // segment of the same index.
  std::optional<uint64_t> MapAddress(uint64_t vaddr) const {
    for (size_t i = 0; i < old_.loads.size(); ++i) {
      const Segment& s = old_.loads[i];
      if (vaddr < s.vaddr || vaddr - s.vaddr >= s.memsz) continue;
      if (vaddr - s.vaddr < s.filesz) {
        std::optional<uint64_t> offset = MapOffset(s.offset + (vaddr - s.vaddr));
        if (!offset) return std::nullopt;
        for (const Segment& n : new_loads_) {
          if (*offset >= n.offset && *offset - n.offset < n.filesz)
            return n.vaddr + (*offset - n.offset);
        }
        return std::nullopt;
      }
      if (i >= new_loads_.size()) return std::nullopt;
      const Segment& n = new_loads_[i];
      return n.vaddr + n.filesz + (vaddr - s.vaddr - s.filesz);
    }
    return std::nullopt;
  }

 private:
  // Adds the parts of `run` that no run in `painted` covers yet.
  static void Paint(const AlignedRun& run, std::map<uint64_t, AlignedRun>* painted) {
    uint64_t at = run.old_start;
    const uint64_t end = run.old_start + run.length;
    auto it = painted->upper_bound(at);
    if (it != painted->begin()) {
      auto before = std::prev(it);
      const uint64_t before_end = before->second.old_start + before->second.length;
      if (before_end > at) at = before_end;
    }
    while (at < end) {
      const uint64_t next = it == painted->end() ? end : std::min(end, it->first);
      if (next > at) {
        painted->emplace(at, AlignedRun{at, run.new_start + (at - run.old_start), next - at});
      }
      if (it == painted->end() || it->first >= end) break;
      at = it->second.old_start + it->second.length;
      ++it;
    }
  }

  const ElfImage& old_;
  std::vector<Segment> new_loads_;
  std::vector<AlignedRun> runs_;
};

// The table being made: references whose value changes, in the order found.
class References {
 public:
  explicit References(std::vector<Reference>* table) : table_(table) {}

  void Add(uint64_t offset, uint8_t width, uint64_t value, uint64_t old_value) {
    if (value != old_value) table_->push_back({value, static_cast<uint32_t>(offset), width});
  }

  // The references added from now on are the relocations'.
  void StartRelocations() { code_end_ = table_->size(); }

  // Sorts the table and drops what overlaps a reference kept before it.
  // Code and relocations are sorted apart, then merged: the code's, found
  // in file order, are by far the more, and merging takes a buffer only as
  // large as the fewer.
  void Finish() {
    std::vector<Reference>& t = *table_;
    const auto by_offset = [](const Reference& a, const Reference& b) {
      return a.offset < b.offset;
    };
    const auto middle = t.begin() + static_cast<ptrdiff_t>(code_end_);
    if (!std::is_sorted(t.begin(), middle, by_offset))
      std::stable_sort(t.begin(), middle, by_offset);
    if (!std::is_sorted(middle, t.end(), by_offset)) std::stable_sort(middle, t.end(), by_offset);
    std::inplace_merge(t.begin(), middle, t.end(), by_offset);
    size_t kept = 0;
    uint64_t free_from = 0;
    for (const Reference& r : t) {
      if (r.offset < free_from) continue;
      t[kept++] = r;
      free_from = uint64_t{r.offset} + r.width;
    }
    // No shrink_to_fit: its copy would hold the table twice; the unused
    // capacity past the end was never written, so it takes no memory.
    t.resize(kept);
  }

 private:
  std::vector<Reference>* table_;
  size_t code_end_ = 0;
};

// The longest x86-64 instruction.
constexpr size_t kMaxInstruction = 15;

void ProjectCode(FileBytes& file, const ElfImage& image, const AddressMap& map, uint32_t kinds,
                 size_t code_window, References* out) {
  std::vector<unsigned char> window;
  for (const Section& s : image.sections) {
    if (s.type != kShtProgbits || !(s.flags & kShfExecinstr)) continue;
    const uint64_t end = s.offset + s.size;
    uint64_t window_start = s.offset, window_end = s.offset;
    for (uint64_t at = s.offset; at < end;) {
      // A fresh window wherever fewer bytes than an instruction are left in
      // this one but the section goes on: each instruction is decoded from
      // the same bytes as from the whole file.
      if (window_end - at < kMaxInstruction && window_end < end) {
        window_start = at;
        window_end = at + std::min<uint64_t>(code_window, end - at);
        window.resize(window_end - window_start);
        if (!file.Read(window_start, window.size(), window.data())) return;
      }
      const unsigned char* code = window.data() + (at - window_start);
      Instruction insn;
      if (!DecodeInstruction(code, window_end - at, &insn)) {
        ++at;
        continue;
      }
      const bool wanted = (insn.kind == RelativeKind::kBranch && (kinds & kProjectBranches)) ||
                          (insn.kind == RelativeKind::kRip && (kinds & kProjectRip));
      if (wanted) {
        const uint64_t source = s.addr + (at - s.offset) + insn.length;
        const uint32_t field = GetU32(code + insn.field_offset);
        const auto displacement = static_cast<int32_t>(field);
        const uint64_t target = source + static_cast<uint64_t>(int64_t{displacement});
        std::optional<uint64_t> new_source = map.MapAddress(source);
        std::optional<uint64_t> new_target = map.MapAddress(target);
        if (new_source && new_target) {
          const auto moved = static_cast<int64_t>(*new_target - *new_source);
          if (moved >= INT32_MIN && moved <= INT32_MAX)
            out->Add(at + insn.field_offset, 4, static_cast<uint32_t>(moved), field);
        }
      }
      at += insn.length;
    }
  }
}

// An address the new file would hold in place of `value`, or `value`.
uint64_t Moved(const AddressMap& map, uint64_t value) {
  return map.MapAddress(value).value_or(value);
}

// The word of the old file loaded at `address`, if it is all in the file.
std::optional<uint64_t> WordAt(FileBytes& file, const ElfImage& image, uint64_t address) {
  std::optional<uint64_t> offset = image.OffsetOf(address);
  unsigned char word[8];
  if (!offset || !file.Read(*offset, sizeof word, word)) return std::nullopt;
  return GetU64(word);
}

void ProjectRelocations(FileBytes& file, const ElfImage& image, const AddressMap& map,
                        uint32_t kinds, References* out) {
  if (kinds & kProjectRela) {
    ForEachRela(file, image, [&](const RelaEntry& e) {
      out->Add(e.entry_offset, 8, Moved(map, e.address), e.address);
      if (e.type != kRelocRelative && e.type != kRelocIrelative) return;
      out->Add(e.entry_offset + 16, 8, Moved(map, e.addend), e.addend);
      // Linkers may also leave the addend in the word itself.
      std::optional<uint64_t> word = WordAt(file, image, e.address);
      if (word && *word == e.addend)
        out->Add(*image.OffsetOf(e.address), 8, Moved(map, e.addend), e.addend);
    });
  }
  if (kinds & kProjectRelr) {
    // An address entry moves with what it points at (a bitmap after it
    // stays right as long as the words it covers moved together).
    ForEachRelrAddressEntry(file, image, [&](uint64_t entry_offset, uint64_t address) {
      const uint64_t moved = Moved(map, address);
      if ((moved & 1) == 0) out->Add(entry_offset, 8, moved, address);
    });
    ForEachRelrAddress(file, image, [&](uint64_t address) {
      std::optional<uint64_t> word = WordAt(file, image, address);
      if (word) out->Add(*image.OffsetOf(address), 8, Moved(map, *word), *word);
    });
  }
}

// The most references the sections of `image` can yield before overlaps
// are dropped: a rel32 or disp32 takes an instruction of at least 5 bytes,
// a RELA entry gives three, a RELR word at most 63 addresses and itself.
// Bounded by one per 4 bytes of the file, which only a crafted file passes.
uint64_t MostReferences(const ElfImage& image, uint64_t file_size) {
  uint64_t most = 0;
  for (const Section& s : image.sections) {
    if (s.type == kShtProgbits && (s.flags & kShfExecinstr)) most += s.size / 5;
    if (s.type == kShtRela) most += s.size / kRelaEntrySize * 3;
    if (s.type == kShtRelr) most += s.size / 8 * 64;
  }
  return std::min(most, file_size / 4 + 16);
}

}  // namespace

bool CollectReferences(FileBytes& old_file, std::span<const AlignedRun> runs,
                       std::span<const Segment> new_loads, uint32_t kinds,
                       std::vector<Reference>* table, size_t code_window) {
  table->clear();
  if (kinds & ~kAllProjectionKinds || old_file.size() > UINT32_MAX) return false;
  ElfImage image;
  if (!ReadElfImage(old_file, &image)) return false;
  // Room for the most the table can take, so that it never grows by a copy
  // that would hold it twice: pages of it never written take no memory.
  // Without the room (a system that will not promise it), it grows as usual.
  try {
    table->reserve(MostReferences(image, old_file.size()));
  } catch (const std::bad_alloc&) {
  }
  AddressMap map(image, runs, new_loads, old_file.size());
  References out(table);
  ProjectCode(old_file, image, map, kinds, std::max<size_t>(code_window, 16), &out);
  out.StartRelocations();
  ProjectRelocations(old_file, image, map, kinds, &out);
  if (old_file.failed()) {
    table->clear();
    return false;
  }
  out.Finish();
  return true;
}

void ApplyReferences(std::span<const Reference> table, uint64_t offset, unsigned char* bytes,
                     size_t count) {
  const uint64_t end = offset + count;
  // A reference starts at most 7 bytes before the first byte it covers.
  const uint64_t from = offset < 7 ? 0 : offset - 7;
  auto it = std::lower_bound(table.begin(), table.end(), from,
                             [](const Reference& r, uint64_t x) { return r.offset < x; });
  for (; it != table.end() && it->offset < end; ++it) {
    for (unsigned i = 0; i < it->width; ++i) {
      const uint64_t at = uint64_t{it->offset} + i;
      if (at >= offset && at < end)
        bytes[at - offset] = static_cast<unsigned char>(it->value >> (8 * i));
    }
  }
}

bool ProjectOldFile(std::span<const unsigned char> old_file, std::span<const AlignedRun> runs,
                    std::span<const Segment> new_loads, uint32_t kinds,
                    std::vector<unsigned char>* projected) {
  MemoryBytes bytes(old_file);
  std::vector<Reference> table;
  if (!CollectReferences(bytes, runs, new_loads, kinds, &table)) return false;
  std::vector<unsigned char> out(old_file.begin(), old_file.end());
  ApplyReferences(table, 0, out.data(), out.size());
  *projected = std::move(out);
  return true;
}

}  // namespace zdelta::exe
