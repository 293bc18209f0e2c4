#include "apm/model/hdr.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace apm::model {
namespace {

using u128 = unsigned __int128;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

int BitLength(u128 x) {
  auto hi = static_cast<uint64_t>(x >> 64);
  // libstdc++ 12's bit_width returns the argument's type; the width fits an int.
  if (hi != 0) return 64 + static_cast<int>(std::bit_width(hi));
  return static_cast<int>(std::bit_width(static_cast<uint64_t>(x)));
}

int64_t Saturate(u128 v) { return v > static_cast<u128>(kInt64Max) ? kInt64Max : static_cast<int64_t>(v); }

// Counts never go negative here (imports refuse negative counts), so a sum
// that passes the int64 maximum is an overflow and is held at the maximum.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kInt64Max : std::numeric_limits<int64_t>::min();
  return r;
}

// Merges two index-sorted bin lists; on a common index `over` wins.
std::vector<Histogram::Bin> Overlay(const std::vector<Histogram::Bin>& base, const std::vector<Histogram::Bin>& over) {
  std::vector<Histogram::Bin> out;
  out.reserve(base.size() + over.size());
  size_t i = 0, j = 0;
  while (i < base.size() && j < over.size()) {
    if (base[i].index < over[j].index) {
      out.push_back(base[i++]);
    } else if (over[j].index < base[i].index) {
      out.push_back(over[j++]);
    } else {
      out.push_back(over[j]);
      ++i;
      ++j;
    }
  }
  out.insert(out.end(), base.begin() + static_cast<ptrdiff_t>(i), base.end());
  out.insert(out.end(), over.begin() + static_cast<ptrdiff_t>(j), over.end());
  return out;
}

}  // namespace

Histogram::Histogram(int64_t lowestDiscernible, int64_t highestTrackable, int64_t significantFigures)
    : lowest_(std::max<int64_t>(lowestDiscernible, 1)),
      highest_(highestTrackable),
      sigfigs_(std::clamp<int64_t>(significantFigures, 1, 5)) {
  // An upload's histograms nearly all share one set of parameters: the
  // layout of the last one is kept and reused.
  struct Layout {
    int64_t lowest = 0, highest = 0, sigfigs = 0;
    uint32_t countsLen = 0;
    uint8_t unitMagnitude = 0, subBucketHalfMagnitude = 0;
  };
  thread_local Layout last;
  if (last.lowest == lowest_ && last.highest == highest_ && last.sigfigs == sigfigs_) {
    countsLen_ = last.countsLen;
    unitMagnitude_ = last.unitMagnitude;
    subBucketHalfMagnitude_ = last.subBucketHalfMagnitude;
    return;
  }
  unitMagnitude_ = static_cast<uint8_t>(std::bit_width(static_cast<uint64_t>(lowest_)) - 1);
  uint64_t largestSingleUnit = 2;
  for (int64_t i = 0; i < sigfigs_; ++i) largestSingleUnit *= 10;
  int m = static_cast<int>(std::bit_width(largestSingleUnit - 1));  // ceil(log2)
  subBucketHalfMagnitude_ = static_cast<uint8_t>(std::max(m, 1) - 1);
  const uint64_t subBuckets = uint64_t{1} << (subBucketHalfMagnitude_ + 1);
  // 128 bits: with a large lowest value the first bucket's limit passes 2^63.
  u128 limit = static_cast<u128>(subBuckets) << unitMagnitude_;
  uint64_t buckets = 1;
  const u128 highest = highest_ > 0 ? static_cast<u128>(highest_) : 0;
  while (limit < highest) {
    ++buckets;
    if (limit >= (u128{1} << 62)) break;
    limit <<= 1;
  }
  countsLen_ = static_cast<uint32_t>((subBuckets / 2) * (buckets + 1));
  last = Layout{lowest_, highest_, sigfigs_, countsLen_, unitMagnitude_, subBucketHalfMagnitude_};
}

int64_t Histogram::CountAtIndex(size_t index) const {
  auto it = std::lower_bound(bins_.begin(), bins_.end(), index, [](const Bin& b, size_t i) { return b.index < i; });
  return it != bins_.end() && it->index == index ? it->count : 0;
}

uint64_t Histogram::IndexOf(int64_t value) const {
  if (value < 0) return countsLen_;
  const int h = subBucketHalfMagnitude_;
  const int u = unitMagnitude_;
  const u128 mask = (static_cast<u128>((uint64_t{1} << (h + 1)) - 1)) << u;
  const int bucket = BitLength(static_cast<u128>(value) | mask) - u - (h + 1);
  const uint64_t sub = static_cast<uint64_t>(value) >> (bucket + u);
  return static_cast<uint64_t>(bucket) * (uint64_t{1} << h) + sub;
}

int64_t Histogram::ValueFromIndex(uint64_t index) const {
  const int h = subBucketHalfMagnitude_;
  const uint64_t half = uint64_t{1} << h;
  int64_t bucket = static_cast<int64_t>(index >> h) - 1;
  uint64_t sub = (index & (half - 1)) + half;
  if (bucket < 0) {
    sub -= half;
    bucket = 0;
  }
  const int64_t shift = bucket + unitMagnitude_;
  if (shift >= 64) return kInt64Max;
  return Saturate(static_cast<u128>(sub) << shift);
}

int64_t Histogram::LowestEquivalentValue(int64_t value) const {
  if (value < 0) return value;
  const int h = subBucketHalfMagnitude_;
  const int u = unitMagnitude_;
  const u128 mask = (static_cast<u128>((uint64_t{1} << (h + 1)) - 1)) << u;
  const int shift = BitLength(static_cast<u128>(value) | mask) - (h + 1);
  return static_cast<int64_t>((static_cast<uint64_t>(value) >> shift) << shift);
}

int64_t Histogram::HighestEquivalentValue(int64_t value) const {
  if (value < 0) return value;
  const int h = subBucketHalfMagnitude_;
  const int u = unitMagnitude_;
  const u128 mask = (static_cast<u128>((uint64_t{1} << (h + 1)) - 1)) << u;
  const int shift = BitLength(static_cast<u128>(value) | mask) - (h + 1);
  const uint64_t lowest = (static_cast<uint64_t>(value) >> shift) << shift;
  return Saturate(u128{lowest} + (u128{1} << shift) - 1);
}

bool Histogram::RecordValues(int64_t value, int64_t n) {
  if (n <= 0) return false;
  const uint64_t index = IndexOf(value);
  if (index >= countsLen_) return false;
  auto it = std::lower_bound(bins_.begin(), bins_.end(), index, [](const Bin& b, uint64_t i) { return b.index < i; });
  if (it != bins_.end() && it->index == index) {
    it->count = SaturatingAdd(it->count, n);
  } else {
    bins_.insert(it, Bin{static_cast<uint32_t>(index), n});
  }
  total_ = SaturatingAdd(total_, n);
  return true;
}

void Histogram::Merge(const Histogram& from) {
  if (from.bins_.empty()) return;
  const bool sameLayout =
      from.unitMagnitude_ == unitMagnitude_ && from.subBucketHalfMagnitude_ == subBucketHalfMagnitude_;
  std::vector<Bin> mapped;
  std::span<const Bin> source = from.bins_;
  if (sameLayout) {
    // Only the tail beyond this array's length can be out of range.
    auto end = std::lower_bound(source.begin(), source.end(), countsLen_,
                                [](const Bin& b, uint64_t len) { return b.index < len; });
    source = source.first(static_cast<size_t>(end - source.begin()));
  } else {
    mapped.reserve(from.bins_.size());
    for (const Bin& b : from.bins_) {
      const uint64_t index = IndexOf(from.ValueFromIndex(b.index));
      // Indexes grow with the source's, so everything after the first one out
      // of range is out of range too.
      if (index >= countsLen_) break;
      if (!mapped.empty() && mapped.back().index == index) {
        mapped.back().count = SaturatingAdd(mapped.back().count, b.count);
      } else {
        mapped.push_back({static_cast<uint32_t>(index), b.count});
      }
    }
    source = mapped;
  }
  for (const Bin& b : source) total_ = SaturatingAdd(total_, b.count);

  // Steady state of a running aggregate: every incoming index is already
  // here, and the counts are added in place without allocating. At the first
  // index that is not, the rest is merged into a new list (the counts added
  // so far stay added).
  size_t i = 0;
  size_t j = 0;
  for (; j < source.size(); ++j) {
    const Bin& b = source[j];
    while (i < bins_.size() && bins_[i].index < b.index) ++i;
    if (i == bins_.size() || bins_[i].index != b.index) break;
    bins_[i].count = SaturatingAdd(bins_[i].count, b.count);
    ++i;
  }
  if (j == source.size()) return;
  std::vector<Bin> merged;
  merged.reserve(bins_.size() + source.size() - j);
  merged.insert(merged.end(), bins_.begin(), bins_.begin() + static_cast<ptrdiff_t>(i));
  while (i < bins_.size() && j < source.size()) {
    if (bins_[i].index < source[j].index) {
      merged.push_back(bins_[i++]);
    } else if (source[j].index < bins_[i].index) {
      merged.push_back(source[j++]);
    } else {
      merged.push_back({bins_[i].index, SaturatingAdd(bins_[i].count, source[j].count)});
      ++i;
      ++j;
    }
  }
  merged.insert(merged.end(), bins_.begin() + static_cast<ptrdiff_t>(i), bins_.end());
  merged.insert(merged.end(), source.begin() + static_cast<ptrdiff_t>(j), source.end());
  bins_ = std::move(merged);
}

int64_t Histogram::ValueAtPercentile(double p) const {
  // Nothing recorded means no response time: 0, not the top of the first
  // index, which is above 0 whenever the lowest discernible value is.
  if (total_ == 0) return 0;
  if (!(p >= 0)) p = 0;
  if (p > 100) p = 100;
  const double target = std::floor(p / 100 * static_cast<double>(total_) + 0.5);
  uint64_t index = 0;
  if (target > 0) {
    // Without reaching the target (only possible through rounding of huge
    // totals) the walk ends at the last index of the array.
    index = countsLen_ - 1;
    double cumulative = 0;
    for (const Bin& b : bins_) {
      cumulative += static_cast<double>(b.count);
      if (cumulative >= target) {
        index = b.index;
        break;
      }
    }
  }
  const int64_t value = ValueFromIndex(index);
  return p == 0 ? LowestEquivalentValue(value) : HighestEquivalentValue(value);
}

template <class Sparse>
std::expected<Histogram, std::string> HdrSnapshot::ImportSparse(const Sparse& sparse) const {
  const auto invalid = [] { return std::unexpected(std::string(kSnapshotNotValid)); };
  if (Skipped < 0 || LowestTrackableValue <= 0 || HighestTrackableValue < LowestTrackableValue ||
      SignificantFigures <= 0) {
    return invalid();
  }
  Histogram h(LowestTrackableValue, HighestTrackableValue, SignificantFigures);
  const uint64_t len = h.CountsLen();

  std::vector<Histogram::Bin>& bins = h.bins_;
  const int encodings = int{!Counts.empty()} + int{!sparse.empty()} + int{!Values.empty()};
  if (encodings <= 1) {
    // One encoding, what every writer uses: the non-zero counts go in one
    // pass into a buffer that lives as long as the thread, then in one copy
    // into bins of the final size (a counting pass and zero-filled bins cost
    // more, and growing bins leaves them with unused room).
    thread_local std::vector<Histogram::Bin> scratch;
    const size_t most = std::max({Counts.size(), sparse.size(), Values.size()});
    if (scratch.size() < most) scratch.resize(most);
    Histogram::Bin* out = scratch.data();
    int64_t total = 0;
    bool valid = true;
    // Zero and non-zero counts, skips and counts alternate without a
    // pattern: the dense and run-length loops write every entry and keep it
    // or not without branching on it (the counts are never negative here, so
    // the total can only pass the maximum, which then holds it).
    bool overflow = false;
    if (!Counts.empty()) {
      // Dense counts beyond the array are ignored, but must not be negative
      // either: the sign bits of all of them are gathered in `signs`.
      const uint64_t first = static_cast<uint64_t>(Skipped);
      const size_t inside = first >= len ? 0 : std::min<uint64_t>(Counts.size(), len - first);
      int64_t signs = 0;
      // Four at a time, and four zeros (most of a dense list) in one test.
      size_t j = 0;
      for (; j + 4 <= inside; j += 4) {
        const int64_t* c = Counts.data() + j;
        const int64_t any = c[0] | c[1] | c[2] | c[3];
        signs |= any;
        if (any == 0) continue;
        for (size_t k = 0; k < 4; ++k) {
          *out = {static_cast<uint32_t>(first + j + k), c[k]};
          out += c[k] != 0;
          overflow |= __builtin_add_overflow(total, c[k], &total);
        }
      }
      for (; j < inside; ++j) {
        const int64_t c = Counts[j];
        signs |= c;
        *out = {static_cast<uint32_t>(first + j), c};
        out += c != 0;
        overflow |= __builtin_add_overflow(total, c, &total);
      }
      for (; j < Counts.size(); ++j) signs |= Counts[j];
      valid = signs >= 0;
    } else if (!sparse.empty()) {
      for (const auto& [index, count] : sparse) {  // ascending keys
        if (index < 0 || static_cast<uint64_t>(index) >= len || count < 0) {
          valid = false;
          break;
        }
        if (count != 0) {
          *out++ = {static_cast<uint32_t>(index), count};
          total = SaturatingAdd(total, count);
        }
      }
    } else {
      // The position is held at len + 1 at most: skipping past the end is
      // harmless as long as nothing is stored there.
      const uint64_t end = uint64_t{len} + 1;
      uint64_t pos = 0;
      bool outside = false;
      for (int64_t v : Values) {
        // With masks rather than a choice: a branch on the sign mispredicts
        // whenever counts and zero runs alternate.
        const uint64_t skip = static_cast<uint64_t>(v >> 63);  // all ones for a skip
        const uint64_t step = ((uint64_t{0} - static_cast<uint64_t>(v)) & skip) | (1 & ~skip);
        const int64_t count = static_cast<int64_t>(static_cast<uint64_t>(v) & ~skip);
        outside |= (~skip & uint64_t{pos >= len}) != 0;
        *out = {static_cast<uint32_t>(pos), count};
        out += count != 0;
        overflow |= __builtin_add_overflow(total, count, &total);
        // pos <= end < 2^33 and step <= 2^63: the sum cannot wrap.
        pos = std::min(pos + step, end);
      }
      valid = !outside;
    }
    if (valid) {
      h.total_ = overflow ? kInt64Max : total;
      bins.assign(scratch.data(), out);
    }
    // Keep the buffer from holding on to one huge snapshot for the thread's life.
    if (scratch.size() > (size_t{1} << 16)) std::vector<Histogram::Bin>().swap(scratch);
    if (!valid) return invalid();
    return h;
  }
  for (size_t j = 0; j < Counts.size(); ++j) {
    if (Counts[j] < 0) return invalid();
    const uint64_t i = static_cast<uint64_t>(Skipped) + j;
    if (i < len) bins.push_back({static_cast<uint32_t>(i), Counts[j]});
  }
  if (!sparse.empty()) {
    std::vector<Histogram::Bin> sparseBins;
    sparseBins.reserve(sparse.size());
    for (const auto& [index, count] : sparse) {  // ascending keys
      if (index < 0 || static_cast<uint64_t>(index) >= len || count < 0) return invalid();
      sparseBins.push_back({static_cast<uint32_t>(index), count});
    }
    bins = Overlay(bins, sparseBins);
  }
  if (!Values.empty()) {
    // Run-length alone (what every exporter writes) needs no overlay.
    const bool alone = bins.empty();
    std::vector<Histogram::Bin> overlay;
    std::vector<Histogram::Bin>& runs = alone ? bins : overlay;
    uint64_t pos = 0;
    for (int64_t v : Values) {
      if (v < 0) {
        // Held at len + 1 at most: skipping past the end is harmless as long
        // as nothing is stored there.
        const uint64_t skip = std::min<uint64_t>(uint64_t{0} - static_cast<uint64_t>(v), len + 1);
        pos = std::min(pos + skip, len + 1);
      } else {
        if (pos >= len) return invalid();
        if (v != 0 || !alone) runs.push_back({static_cast<uint32_t>(pos), v});
        ++pos;
      }
    }
    if (!alone) bins = Overlay(bins, runs);
  }
  std::erase_if(bins, [](const Histogram::Bin& b) { return b.count == 0; });
  // The overlays leave room for every entry read, zeros included.
  bins.shrink_to_fit();
  for (const Histogram::Bin& b : bins) h.total_ = SaturatingAdd(h.total_, b.count);
  return h;
}

std::expected<Histogram, std::string> HdrSnapshot::Import() const { return ImportSparse(Buckets); }

std::expected<Histogram, std::string> HdrSnapshot::ImportWithSparse(
    std::span<const std::pair<int64_t, int64_t>> sparse) const {
  return ImportSparse(sparse);
}

HdrSnapshot HdrExport(const Histogram& h) {
  HdrSnapshot s;
  HdrExportInto(h, s);
  return s;
}

void HdrExportInto(const Histogram& h, HdrSnapshot& s) {
  s.LowestTrackableValue = h.LowestDiscernibleValue();
  s.HighestTrackableValue = h.HighestTrackableValue();
  s.SignificantFigures = h.SignificantFigures();
  s.Counts.clear();
  s.Skipped = 0;
  s.Buckets.clear();
  s.Values.clear();
  auto bins = h.Bins();
  // Gaps come and go irregularly: each one is written and kept only when it
  // is not empty, instead of branching on it.
  s.Values.resize(bins.size() * 2);
  int64_t* out = s.Values.data();
  uint64_t next = 0;
  for (const Histogram::Bin& b : bins) {
    const uint64_t gap = b.index - next;  // bins are sorted: never below next
    *out = -static_cast<int64_t>(gap);
    out += gap != 0;
    *out++ = b.count;
    next = uint64_t{b.index} + 1;
  }
  s.Values.resize(static_cast<size_t>(out - s.Values.data()));
}

}  // namespace apm::model
