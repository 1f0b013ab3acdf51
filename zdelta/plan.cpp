// SPDX-License-Identifier: MIT
#include "zdelta/plan.h"

#include <divsufsort.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace zdelta {
namespace {

using Bytes = std::span<const unsigned char>;

// How the forward scan weighs a new triple against the current offset.
struct ScanSettings {
  // A new match must beat the bytes that the current offset already
  // matches by more than this to be worth a new triple (12 bytes of
  // control and a break in the diff stream).
  int64_t min_gain;
  // The previous match is extended forward to the end where matching
  // bytes score best, each counting kMatchScore and each mismatching one
  // costing this: a diff stretch that is mostly zeros around a few changed
  // bytes compresses better than the same stretch as extra bytes.
  int64_t forward_mismatch_cost;
  // A new match reaches back the same way; reaching back too far took
  // bytes that text-like files (message catalogues) had better kept in
  // the extra block.
  int64_t backward_mismatch_cost;
};
constexpr int64_t kMatchScore = 10;
// Which settings give the smallest patch depends on the file: the first
// suits machine code and large files, the second some bitcode, the third
// some text. PlanDeltaVariants plans with each.
constexpr ScanSettings kScanSettings[] = {{8, 3, 5}, {4, 10, 10}, {6, 3, 5}};
constexpr int64_t kSmallestMatchGain = 4;
// A triple whose diff run matches no more than this many bytes costs more
// (12 control bytes and a break in both the diff and the extra stream)
// than carrying its bytes in the previous triple's extra run.
constexpr int64_t kMaxMergedMatches = 14;
// Equally long matches sit side by side in the suffix array; up to this
// many neighbours (for matches up to kTieMaxLength bytes) are looked at for
// the one nearest the current offset, whose diff bytes and seeks come out
// more regular.
constexpr int64_t kTieCandidates = 4;
constexpr int64_t kTieMaxLength = 256;

// An anonymous mapping for the suffix array, backed by huge pages where the
// system allows it: sorting touches it all over, and with 4 KiB pages the
// page faults and TLB misses cost as much as a good part of the sort.
class LargeArray {
 public:
  explicit LargeArray(size_t bytes) : size_(std::max<size_t>(bytes, 1)) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    madvise(p, size_, MADV_HUGEPAGE);
    data_ = p;
  }
  ~LargeArray() {
    if (data_) munmap(data_, size_);
  }
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;

  void* data() const { return data_; }

 private:
  size_t size_;
  void* data_ = nullptr;
};

struct Match {
  int64_t pos = 0;
  int64_t len = 0;
};

// Longest-match queries of new-file suffixes against the old file.
class Matcher {
 public:
  Matcher(Bytes old_data, Bytes new_data, const saidx_t* suffixes)
      : old_(old_data), new_(new_data), sa_(suffixes), bucket_start_(kBuckets + 1, 0) {
    // Suffixes sorted by their first two bytes (a lone last byte counts as
    // that byte followed by nothing, which sorts first).
    for (size_t i = 0; i < old_.size(); ++i)
      ++bucket_start_[BucketOf(old_.data() + i, old_.size() - i) + 1];
    for (size_t b = 0; b < kBuckets; ++b) bucket_start_[b + 1] += bucket_start_[b];
  }

  // The longest prefix of new[scan..] found in the old file; among equally
  // long ones, the one nearest `preferred`.
  Match Find(int64_t scan, int64_t preferred) const {
    const int64_t n = static_cast<int64_t>(old_.size());
    if (n == 0) return {};
    const unsigned char* key = new_.data() + scan;
    const int64_t key_len = static_cast<int64_t>(new_.size()) - scan;
    int64_t lo = 0, hi = n - 1;
    NarrowByFirstBytes(key, key_len, &lo, &hi);
    int64_t lcp_lo = CommonPrefix(sa_[lo], key, key_len, 0);
    int64_t lcp_hi = CommonPrefix(sa_[hi], key, key_len, 0);
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      const int64_t l = CommonPrefix(sa_[mid], key, key_len, std::min(lcp_lo, lcp_hi));
      if (l == key_len) {
        lo = mid;
        lcp_lo = l;
        break;
      }
      const int64_t at = sa_[mid] + l;
      if (at == n || old_[at] < key[l]) {
        lo = mid;
        lcp_lo = l;
      } else {
        hi = mid;
        lcp_hi = l;
      }
    }
    const int64_t best_index = lcp_lo >= lcp_hi ? lo : hi;
    Match best{sa_[best_index], std::max(lcp_lo, lcp_hi)};
    PreferNearest(best_index, key, preferred, &best);
    return best;
  }

 private:
  static constexpr size_t kBuckets = 256 * 257;

  static size_t BucketOf(const unsigned char* p, size_t available) {
    return p[0] * 257 + (available > 1 ? p[1] + 1 : 0);
  }

  // The suffixes that share the key's first two bytes form one range of
  // the suffix array; when it is not empty the search can start there.
  // Otherwise the whole array is searched, so the nearest neighbours are
  // still found.
  void NarrowByFirstBytes(const unsigned char* key, int64_t key_len, int64_t* lo,
                          int64_t* hi) const {
    if (key_len < 2) return;
    const size_t bucket = BucketOf(key, static_cast<size_t>(key_len));
    const int64_t first = bucket_start_[bucket];
    const int64_t end = bucket_start_[bucket + 1];
    if (end > first) {
      *lo = first;
      *hi = end - 1;
    }
  }

  void PreferNearest(int64_t index, const unsigned char* key, int64_t preferred,
                     Match* best) const {
    // A match this short is never taken (see ScanSettings).
    if (best->len <= kSmallestMatchGain || best->len > kTieMaxLength) return;
    const int64_t n = static_cast<int64_t>(old_.size());
    int64_t distance = std::llabs(best->pos - preferred);
    for (int64_t step : {-1, 1}) {
      for (int64_t k = 1, i = index + step; k <= kTieCandidates && i >= 0 && i < n;
           ++k, i += step) {
        if (sa_[i] + best->len > n || memcmp(old_.data() + sa_[i], key, best->len) != 0) break;
        if (std::llabs(sa_[i] - preferred) < distance) {
          distance = std::llabs(sa_[i] - preferred);
          best->pos = sa_[i];
        }
      }
    }
  }

  // Length of the common prefix of old[pos..] and key, knowing that the
  // first `known` bytes agree.
  int64_t CommonPrefix(int64_t pos, const unsigned char* key, int64_t key_len,
                       int64_t known) const {
    const int64_t limit = std::min(static_cast<int64_t>(old_.size()) - pos, key_len);
    int64_t i = known;
    while (i < limit && old_[pos + i] == key[i]) ++i;
    return i;
  }

  Bytes old_;
  Bytes new_;
  const saidx_t* sa_;
  std::vector<int64_t> bucket_start_;
};

// The forward scan: walks the new file, keeps the offset of the last
// accepted match, and emits a triple whenever a clearly better match
// appears elsewhere.
class Planner {
 public:
  Planner(Bytes old_data, Bytes new_data, const saidx_t* suffixes, const ScanSettings& settings,
          DeltaPlan* plan)
      : settings_(settings),
        old_(old_data),
        new_(new_data),
        matcher_(old_data, new_data, suffixes),
        plan_(plan),
        old_size_(static_cast<int64_t>(old_data.size())),
        new_size_(static_cast<int64_t>(new_data.size())) {}

  void Run() {
    int64_t scan = 0;
    Match match;
    while (scan < new_size_) {
      int64_t old_score = 0;
      int64_t scored_to = scan += match.len;
      for (; scan < new_size_; ++scan) {
        match = matcher_.Find(scan, scan + last_offset_);
        for (; scored_to < scan + match.len; ++scored_to) {
          if (MatchesAtLastOffset(scored_to)) ++old_score;
        }
        if ((match.len == old_score && match.len != 0) ||
            match.len > old_score + settings_.min_gain) {
          break;
        }
        if (MatchesAtLastOffset(scan)) --old_score;
      }
      if (match.len != old_score || scan == new_size_) Emit(scan, match);
    }
  }

 private:
  bool MatchesAtLastOffset(int64_t i) const {
    const int64_t j = i + last_offset_;
    return j >= 0 && j < old_size_ && old_[j] == new_[i];
  }

  // How far the previous match reaches forward from last_scan_ while enough
  // of its bytes match (see ScanSettings).
  int64_t ExtendForward(int64_t scan) const {
    int64_t score = 0, best_score = 0, length = 0;
    for (int64_t i = 0; last_scan_ + i < scan && last_pos_ + i < old_size_; ++i) {
      score += old_[last_pos_ + i] == new_[last_scan_ + i] ? kMatchScore
                                                           : -settings_.forward_mismatch_cost;
      if (score > best_score) {
        best_score = score;
        length = i + 1;
      }
    }
    return length;
  }

  // How far the new match at (scan, pos) reaches backwards.
  int64_t ExtendBackward(int64_t scan, int64_t pos) const {
    int64_t score = 0, best_score = 0, length = 0;
    for (int64_t i = 1; scan >= last_scan_ + i && pos >= i; ++i) {
      score += old_[pos - i] == new_[scan - i] ? kMatchScore : -settings_.backward_mismatch_cost;
      if (score > best_score) {
        best_score = score;
        length = i;
      }
    }
    return length;
  }

  void Emit(int64_t scan, const Match& match) {
    int64_t forward = ExtendForward(scan);
    int64_t backward = scan < new_size_ ? ExtendBackward(scan, match.pos) : 0;
    ResolveOverlap(scan, match.pos, &forward, &backward);

    const int64_t extra = (scan - backward) - (last_scan_ + forward);
    const int64_t seek = scan < new_size_ ? (match.pos - backward) - (last_pos_ + forward) : 0;
    plan_->controls.push_back(
        {static_cast<uint32_t>(forward), static_cast<uint32_t>(extra), static_cast<int32_t>(seek)});
    plan_->diff_length += forward;
    plan_->extra_length += extra;

    last_scan_ = scan - backward;
    last_pos_ = match.pos - backward;
    last_offset_ = match.pos - scan;
  }

  // When the two extensions overlap, split the overlap where the forward
  // one stops gaining.
  void ResolveOverlap(int64_t scan, int64_t pos, int64_t* forward, int64_t* backward) const {
    const int64_t overlap = (last_scan_ + *forward) - (scan - *backward);
    if (overlap <= 0) return;
    int64_t score = 0, best_score = 0, keep = 0;
    for (int64_t i = 0; i < overlap; ++i) {
      const int64_t f = last_scan_ + *forward - overlap + i;
      if (new_[f] == old_[last_pos_ + *forward - overlap + i]) ++score;
      const int64_t b = scan - *backward + i;
      if (new_[b] == old_[pos - *backward + i]) --score;
      if (score > best_score) {
        best_score = score;
        keep = i + 1;
      }
    }
    *forward += keep - overlap;
    *backward -= keep;
  }

  const ScanSettings settings_;
  Bytes old_;
  Bytes new_;
  Matcher matcher_;
  DeltaPlan* plan_;
  const int64_t old_size_;
  const int64_t new_size_;
  int64_t last_scan_ = 0;
  int64_t last_pos_ = 0;
  int64_t last_offset_ = 0;
};

// Folds every triple whose diff run matches only a few bytes into the one
// before it: its diff and extra bytes become extra bytes there, and the
// seek skips the source bytes the diff run would have read. The source
// position after the merged triple is the one after the folded triple, so
// it stays valid.
void MergeShortDiffRuns(Bytes old_data, Bytes new_data, DeltaPlan* plan) {
  std::vector<ControlTriple> merged;
  merged.reserve(plan->controls.size());
  int64_t old_pos = 0, new_pos = 0;
  for (const ControlTriple& triple : plan->controls) {
    int64_t matches = 0;
    for (int64_t i = 0; i < triple.diff_count && matches <= kMaxMergedMatches; ++i)
      matches += old_data[old_pos + i] == new_data[new_pos + i];
    old_pos += static_cast<int64_t>(triple.diff_count) + triple.source_seek;
    new_pos += static_cast<int64_t>(triple.diff_count) + triple.extra_count;
    if (merged.empty() || matches > kMaxMergedMatches) {
      merged.push_back(triple);
      continue;
    }
    ControlTriple& previous = merged.back();
    previous.extra_count += triple.diff_count + triple.extra_count;
    previous.source_seek += static_cast<int32_t>(triple.diff_count) + triple.source_seek;
    plan->diff_length -= triple.diff_count;
    plan->extra_length += triple.diff_count;
  }
  plan->controls = std::move(merged);
}

// Plans the delta once per entry of `settings` over one suffix array, which
// is released before this returns. Returns false only when memory runs out.
bool PlanDeltas(Bytes old_data, Bytes new_data, std::span<const ScanSettings> settings,
                std::vector<DeltaPlan>* plans) {
  LargeArray storage((old_data.size() + 1) * sizeof(saidx_t));
  auto* suffixes = static_cast<saidx_t*>(storage.data());
  if (!suffixes) return false;
  if (!old_data.empty() &&
      divsufsort(old_data.data(), suffixes, static_cast<saidx_t>(old_data.size())) != 0) {
    return false;
  }
  plans->assign(settings.size(), DeltaPlan{});
  for (size_t i = 0; i < settings.size(); ++i) {
    Planner(old_data, new_data, suffixes, settings[i], &(*plans)[i]).Run();
    MergeShortDiffRuns(old_data, new_data, &(*plans)[i]);
  }
  return true;
}

}  // namespace

std::string CheckDeltaLimits(uint64_t old_size, uint64_t new_size) {
  if (old_size > kMaxDeltaFileSize) {
    return "old file is larger than " + std::to_string(kMaxDeltaFileSize) + " bytes";
  }
  if (new_size > kMaxDeltaFileSize) {
    return "new file is larger than " + std::to_string(kMaxDeltaFileSize) + " bytes";
  }
  return {};
}

bool PlanDelta(Bytes old_data, Bytes new_data, DeltaPlan* plan) {
  std::vector<DeltaPlan> plans;
  if (!PlanDeltas(old_data, new_data, std::span(kScanSettings, 1), &plans)) return false;
  *plan = std::move(plans.front());
  return true;
}

bool PlanDeltaVariants(Bytes old_data, Bytes new_data, std::vector<DeltaPlan>* plans) {
  return PlanDeltas(old_data, new_data, kScanSettings, plans);
}

}  // namespace zdelta
