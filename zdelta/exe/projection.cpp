// SPDX-License-Identifier: MIT
#include "zdelta/exe/projection.h"

#include <algorithm>
#include <iterator>
#include <map>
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

void ProjectCode(std::span<const unsigned char> old_file, const ElfImage& image,
                 const AddressMap& map, uint32_t kinds, unsigned char* out) {
  for (const Section& s : image.sections) {
    if (s.type != kShtProgbits || !(s.flags & kShfExecinstr)) continue;
    const uint64_t end = s.offset + s.size;
    for (uint64_t at = s.offset; at < end;) {
      Instruction insn;
      if (!DecodeInstruction(old_file.data() + at, end - at, &insn)) {
        ++at;
        continue;
      }
      const bool wanted = (insn.kind == RelativeKind::kBranch && (kinds & kProjectBranches)) ||
                          (insn.kind == RelativeKind::kRip && (kinds & kProjectRip));
      if (wanted) {
        const uint64_t source = s.addr + (at - s.offset) + insn.length;
        const auto displacement =
            static_cast<int32_t>(GetU32(old_file.data() + at + insn.field_offset));
        const uint64_t target = source + static_cast<uint64_t>(int64_t{displacement});
        std::optional<uint64_t> new_source = map.MapAddress(source);
        std::optional<uint64_t> new_target = map.MapAddress(target);
        if (new_source && new_target) {
          const auto moved = static_cast<int64_t>(*new_target - *new_source);
          if (moved >= INT32_MIN && moved <= INT32_MAX)
            PutU32(out + at + insn.field_offset, static_cast<uint32_t>(moved));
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

void ProjectRelocations(std::span<const unsigned char> old_file, const ElfImage& image,
                        const AddressMap& map, uint32_t kinds, unsigned char* out) {
  if (kinds & kProjectRela) {
    ForEachRela(old_file, image, [&](const RelaEntry& e) {
      PutU64(out + e.entry_offset, Moved(map, e.address));
      if (e.type != kRelocRelative && e.type != kRelocIrelative) return;
      PutU64(out + e.entry_offset + 16, Moved(map, e.addend));
      // Linkers may also leave the addend in the word itself.
      std::optional<uint64_t> word = image.OffsetOf(e.address);
      if (word && *word <= old_file.size() - 8 && GetU64(old_file.data() + *word) == e.addend)
        PutU64(out + *word, Moved(map, e.addend));
    });
  }
  if (kinds & kProjectRelr) {
    // An address entry moves with what it points at (a bitmap after it
    // stays right as long as the words it covers moved together).
    ForEachRelrAddressEntry(old_file, image, [&](uint64_t entry_offset, uint64_t address) {
      const uint64_t moved = Moved(map, address);
      if ((moved & 1) == 0) PutU64(out + entry_offset, moved);
    });
    ForEachRelrAddress(old_file, image, [&](uint64_t address) {
      std::optional<uint64_t> word = image.OffsetOf(address);
      if (!word || old_file.size() < 8 || *word > old_file.size() - 8) return;
      PutU64(out + *word, Moved(map, GetU64(old_file.data() + *word)));
    });
  }
}

}  // namespace

bool ProjectOldFile(std::span<const unsigned char> old_file, std::span<const AlignedRun> runs,
                    std::span<const Segment> new_loads, uint32_t kinds,
                    std::vector<unsigned char>* projected) {
  if (kinds & ~kAllProjectionKinds) return false;
  ElfImage image;
  if (!ReadElfImage(old_file, &image)) return false;
  std::vector<unsigned char> out(old_file.begin(), old_file.end());
  AddressMap map(image, runs, new_loads, old_file.size());
  ProjectCode(old_file, image, map, kinds, out.data());
  ProjectRelocations(old_file, image, map, kinds, out.data());
  *projected = std::move(out);
  return true;
}

}  // namespace zdelta::exe
