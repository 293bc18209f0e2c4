// HDR histograms of response times and their wire form (snapshots).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace apm::model {

// The error value of a snapshot that cannot be turned into a histogram.
inline constexpr std::string_view kSnapshotNotValid = "snapshot attributes not valid";

// A live HDR histogram. Its counts layout (which value lands at which counts
// index) is the standard HdrHistogram one, because indexes and values travel
// on the wire. Only non-zero counts are held, sorted by index: a daemon's
// histograms are mostly empty, and this keeps import, merge and export linear
// in what is actually there instead of in the layout size (up to millions of
// counts for some parameters a daemon may send).
class Histogram {
 public:
  // Packed: 12 bytes instead of 16 per non-zero count, a quarter of the
  // memory of a merged aggregate's histograms.
  struct [[gnu::packed]] Bin {
    uint32_t index;
    int64_t count;
    friend bool operator==(const Bin& a, const Bin& b) { return a.index == b.index && a.count == b.count; }
  };

  // Significant figures are clamped to 1..5 and the lowest discernible value
  // to at least 1. A highest trackable value below the lowest one gives the
  // smallest layout.
  Histogram(int64_t lowestDiscernible, int64_t highestTrackable, int64_t significantFigures);

  int64_t LowestDiscernibleValue() const { return lowest_; }
  int64_t HighestTrackableValue() const { return highest_; }
  int64_t SignificantFigures() const { return sigfigs_; }

  // Length of the (notional) dense counts array.
  size_t CountsLen() const { return countsLen_; }
  // Sum of all counts; saturates at the int64 maximum.
  int64_t TotalCount() const { return total_; }
  int64_t CountAtIndex(size_t index) const;
  // Non-zero counts in ascending index order.
  std::span<const Bin> Bins() const { return bins_; }

  // Counts index of a value; CountsLen() or more means the value is too large.
  uint64_t IndexOf(int64_t value) const;
  // Lowest value that lands at the index.
  int64_t ValueFromIndex(uint64_t index) const;
  int64_t LowestEquivalentValue(int64_t value) const;
  int64_t HighestEquivalentValue(int64_t value) const;

  // Adds n (> 0) occurrences of value; false when the value is negative or
  // too large for the layout.
  bool RecordValues(int64_t value, int64_t n = 1);

  // Records every non-zero count of `from` at the lowest value of its index;
  // values this histogram cannot hold are dropped. Parameters may differ.
  void Merge(const Histogram& from);

  // Value at percentile p (0..100, above 100 counts as 100): the highest value
  // equivalent to the reached index's lowest value, or the lowest for p = 0.
  // An empty histogram gives 0 for every p.
  int64_t ValueAtPercentile(double p) const;

  friend bool operator==(const Histogram&, const Histogram&) = default;

 private:
  friend struct HdrSnapshot;  // import fills the bins of a fresh histogram

  int64_t lowest_;
  int64_t highest_;
  int64_t sigfigs_;
  int64_t total_ = 0;
  uint32_t countsLen_;
  uint8_t unitMagnitude_;           // u: floor(log2(lowest))
  uint8_t subBucketHalfMagnitude_;  // h: sub-bucket count is 2^(h+1)
  std::vector<Bin> bins_;
};

// The wire form of a histogram. Counts may come in three encodings: dense
// ("c" starting at index "sk"), sparse ("b": index to count) and run-length
// ("v": a negative entry skips that many indexes, any other entry is the count
// at the current index). Only the run-length one is ever written.
struct HdrSnapshot {
  int64_t LowestTrackableValue = 0;
  int64_t HighestTrackableValue = 0;
  int64_t SignificantFigures = 0;
  std::vector<int64_t> Counts;
  int64_t Skipped = 0;
  std::map<int64_t, int64_t> Buckets;
  std::vector<int64_t> Values;

  // Rebuilds the live histogram, applying dense, sparse and run-length counts
  // in that order, later ones overwriting earlier ones at the same index.
  // Besides invalid parameters, a snapshot that stores a count outside the
  // counts array or holds a negative count is refused: such data cannot come
  // from a real histogram, and accepting it would make totals and percentile
  // walks meaningless.
  std::expected<Histogram, std::string> Import() const;
  // Import with `sparse` (ascending indexes, each once) in place of Buckets.
  std::expected<Histogram, std::string> ImportWithSparse(std::span<const std::pair<int64_t, int64_t>> sparse) const;

  friend bool operator==(const HdrSnapshot&, const HdrSnapshot&) = default;

 private:
  template <class Sparse>
  std::expected<Histogram, std::string> ImportSparse(const Sparse& sparse) const;
};

// The run-length snapshot of a histogram: zero runs between non-zero counts
// as negative entries, nothing after the last non-zero count.
HdrSnapshot HdrExport(const Histogram& h);
// The same into an existing snapshot, reusing its storage.
void HdrExportInto(const Histogram& h, HdrSnapshot& s);

}  // namespace apm::model
