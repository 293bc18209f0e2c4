/*
 * Checks the histogram's bucket layout, recording, merging and percentiles, and the snapshot form
 * it is exported to and imported from. Most tests use lowest value 1, highest 60000 and two
 * significant figures, a layout of 1280 counts whose last index ends at 65535, so many literals
 * below depend on those two numbers. Snapshots are built by hand or by HdrExport, turned back with
 * Import, and compared as whole histograms or index by index. Import is stricter than the
 * constructor: it refuses some parameters that the constructor clamps.
 */
#include "apm/model/hdr.h"

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace apm::model {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Dense view of a histogram's counts, for comparing against expected arrays.
std::vector<int64_t> Dense(const Histogram& h, size_t n) {
  std::vector<int64_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = h.CountAtIndex(i);
  return out;
}

// Fills in only the three layout parameters, so a test adds just the encoding it is about; left as
// it is, the snapshot stands for an empty histogram.
HdrSnapshot Snap(int64_t ltv, int64_t htv, int64_t sf) {
  HdrSnapshot s;
  s.LowestTrackableValue = ltv;
  s.HighestTrackableValue = htv;
  s.SignificantFigures = sf;
  return s;
}

// The expected lengths come from (buckets + 1) * half the sub-bucket count. For 1..60000 at 2
// figures, 2 * 10^2 = 200 rounds up to 256 sub-buckets; doubling 256 until it exceeds 60000 gives
// 65536 after 8 steps, hence 9 buckets and 10 * 128 = 1280 counts.
TEST(HistogramLayout, CountsLengthFollowsParameters) {
  struct Case {
    int64_t ltv, htv, sf;
    size_t len;
  } cases[] = {
      {1, 60000, 2, 1280},                    // the proxy's own histograms
      {1, 60000, 7, 262144},                  // sf clamped to 5: one bucket of 2^18 sub-buckets
      {0, 60000, 0, 208},                     // ltv clamped to 1, sf to 1 (h = 4, 12 buckets)
      {1000, 1000000, 3, 2048},               // u = 9, one bucket suffices
      {1, kMax, 2, 128 * 57},                 // bucket doubling stops at 2^62
      {1, 1, 2, 256},                         // htv == ltv: the single first bucket
      {int64_t{1} << 62, kMax, 5, 1u << 18},  // first bucket limit far beyond int64
  };
  for (const auto& c : cases) {
    Histogram h(c.ltv, c.htv, c.sf);
    EXPECT_EQ(h.CountsLen(), c.len) << c.ltv << " " << c.htv << " " << c.sf;
  }
  Histogram clamped(0, 60000, 9);
  EXPECT_EQ(clamped.LowestDiscernibleValue(), 1);
  EXPECT_EQ(clamped.SignificantFigures(), 5);
}

// Values up to 255 have an index each; after that the step doubles with every power of two. 1000
// lies in 512..1023, where the step is 4: 1000 >> 2 = 250, and the index is 3 * 128 + (250 - 128)
// = 506, covering 1000..1003.
TEST(HistogramLayout, ValueIndexMapping) {
  Histogram h(1, 60000, 2);
  struct Case {
    int64_t value;
    uint64_t index;
    int64_t lowest, highest;
  } cases[] = {
      {0, 0, 0, 0},         {255, 255, 255, 255},    {256, 256, 256, 257},        {257, 256, 256, 257},
      {258, 257, 258, 259}, {1000, 506, 1000, 1003}, {60000, 1258, 59904, 60159}, {65535, 1279, 65280, 65535},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.IndexOf(c.value), c.index) << c.value;
    EXPECT_EQ(h.ValueFromIndex(c.index), c.lowest) << c.value;
    EXPECT_EQ(h.LowestEquivalentValue(c.value), c.lowest) << c.value;
    EXPECT_EQ(h.HighestEquivalentValue(c.value), c.highest) << c.value;
  }
  // The recording limit is the end of the array, not the highest trackable value: 65535 still maps
  // to the last index, 1279, while 65536 maps to 1280 and is refused. A refused value must leave
  // the total untouched.
  EXPECT_GE(h.IndexOf(65536), h.CountsLen());
  EXPECT_FALSE(h.RecordValues(65536));
  EXPECT_FALSE(h.RecordValues(-1));
  EXPECT_EQ(h.TotalCount(), 0);

  // Large unit magnitudes must not overflow: every value lands inside the array.
  Histogram wide(int64_t{1} << 62, kMax, 5);
  // With a unit of 2^62 there are just two reachable indexes for non-negative values: 0, and 1 for
  // 2^62 upwards. The upper end of index 1 is exactly the int64 maximum, so computing it as the
  // next start minus one must not wrap.
  EXPECT_EQ(wide.IndexOf(0), 0u);
  EXPECT_LT(wide.IndexOf(kMax), wide.CountsLen());
  EXPECT_EQ(wide.HighestEquivalentValue(kMax), kMax);
}

TEST(HdrExport, RunLengthForm) {
  Histogram h(1, 60000, 2);
  EXPECT_EQ(HdrExport(h), Snap(1, 60000, 2));  // empty: parameters only

  // In the run-length list a negative entry skips that many indexes and any other entry is the
  // count at the next index. Here -2 skips 0 and 1, 3 is the count of value 2, -1 skips 3, and 1
  // is the count of value 4. The zeros after the last count are not written.
  h.RecordValues(2, 3);
  h.RecordValues(4, 1);
  EXPECT_EQ(HdrExport(h).Values, (std::vector<int64_t>{-2, 3, -1, 1}));

  // Counts that begin at index 0 need no leading skip, so the list starts with a count.
  Histogram first(1, 60000, 2);
  first.RecordValues(0, 2);
  first.RecordValues(1, 1);
  EXPECT_EQ(HdrExport(first).Values, (std::vector<int64_t>{2, 1}));
}

TEST(HdrSnapshotImport, RoundTripReproducesCounts) {
  // The fixed seed keeps the generated values the same from run to run with a given standard
  // library.
  std::mt19937_64 rng(7);
  for (auto [ltv, htv, sf] : {std::tuple{1, 60000, 2}, {1, 3600000, 3}, {100, 10000000, 4}}) {
    Histogram h(ltv, htv, sf);
    std::lognormal_distribution<double> dist(6, 2);
    // The remainder keeps each value below the highest trackable one, so none is refused for being
    // too large; the counts cycle through 1, 2 and 3.
    for (int i = 0; i < 2000; ++i) h.RecordValues(static_cast<int64_t>(dist(rng)) % htv, 1 + i % 3);
    auto back = HdrExport(h).Import();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, h);
    EXPECT_EQ(HdrExport(*back), HdrExport(h));
  }
}

TEST(HdrSnapshotImport, RejectsInvalidAttributes) {
  struct Case {
    const char* what;
    HdrSnapshot snap;
  };
  // Takes the snapshot by value, so each edit works on a copy and base stays valid for the next
  // case. Every such case then has a single reason to be refused.
  auto with = [](HdrSnapshot s, auto edit) {
    edit(s);
    return s;
  };
  const HdrSnapshot base = Snap(1, 60000, 2);
  Case cases[] = {
      {"htv below ltv", Snap(10, 9, 2)},
      {"ltv 0", Snap(0, 60000, 2)},
      {"sf 0", Snap(1, 60000, 0)},
      {"negative sk", with(base,
                           [](auto& s) {
                             s.Skipped = -1;
                             s.Counts = {1};
                           })},
      {"b index past array", with(base,
                                  [](auto& s) {
                                    s.Buckets = {{1280, 1}};
                                  })},
      {"b negative index", with(base,
                                [](auto& s) {
                                  s.Buckets = {{-1, 1}};
                                })},
      {"b negative count", with(base,
                                [](auto& s) {
                                  s.Buckets = {{3, -1}};
                                })},
      {"c negative count", with(base,
                                [](auto& s) {
                                  s.Counts = {1, -2};
                                })},
      {"c negative count among zeros", with(base, [](auto& s) { s.Counts = {0, 0, 0, 0, 0, 0, -1, 0, 0, 4}; })},
      {"c negative count past array", with(base,
                                           [](auto& s) {
                                             // Element 15 would land at index 1270 + 15 = 1285,
                                             // past the array. Positive dense counts out there are
                                             // dropped, but a negative one still makes the
                                             // snapshot invalid.
                                             s.Skipped = 1270;
                                             s.Counts.assign(20, 0);
                                             s.Counts[15] = -3;
                                           })},
      {"v stores past array", with(base,
                                   [](auto& s) {
                                     // The skip alone is acceptable, as it only moves the position
                                     // to 1280; the count that follows has no index to go to.
                                     s.Values = {-1280, 1};
                                   })},
      {"v huge skip then store", with(base,
                                      [](auto& s) {
                                        // The smallest int64 has no positive counterpart in int64,
                                        // so an import that simply negated the skip would
                                        // overflow.
                                        s.Values = {std::numeric_limits<int64_t>::min(), 1};
                                      })},
  };
  for (const auto& c : cases) {
    auto r = c.snap.Import();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), "snapshot attributes not valid") << c.what;
  }
}

TEST(HdrSnapshotImport, AcceptsEdgeParameters) {
  auto equal = Snap(5, 5, 2).Import();
  ASSERT_TRUE(equal.has_value());

  auto seven = Snap(1, 60000, 7).Import();
  ASSERT_TRUE(seven.has_value());
  // Import accepts 7 figures and clamps them as the constructor does, so a later export says 5 and
  // not the 7 that was read.
  EXPECT_EQ(seven->SignificantFigures(), 5);
  EXPECT_EQ(HdrExport(*seven).SignificantFigures, 5);

  auto empty = Snap(1, 60000, 2).Import();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->TotalCount(), 0);
  EXPECT_EQ(empty->CountsLen(), 1280u);

  // Trailing zero runs, even absurd ones, address nothing.
  HdrSnapshot tail = Snap(1, 60000, 2);
  // 4 is stored at index 0 and the skip of 1279 leads from index 1 to exactly 1280, the end. The
  // last skip goes further still, but no count follows it.
  tail.Values = {4, -1279, std::numeric_limits<int64_t>::min()};
  auto t = tail.Import();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->TotalCount(), 4);
}

TEST(HdrSnapshotImport, EncodingsApplyDenseSparseRunLength) {
  HdrSnapshot dense = Snap(1, 60000, 2);
  dense.Counts = {4, 5};
  dense.Skipped = 3;
  auto d = dense.Import();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(Dense(*d, 6), (std::vector<int64_t>{0, 0, 0, 4, 5, 0}));

  HdrSnapshot beyond = Snap(1, 60000, 2);
  beyond.Counts = {1, 2, 3, 4};
  // Only two places are left, 1278 and 1279, so the counts 3 and 4 are dropped and also stay out
  // of the total.
  beyond.Skipped = 1278;
  auto b = beyond.Import();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->CountAtIndex(1278), 1);
  EXPECT_EQ(b->CountAtIndex(1279), 2);
  EXPECT_EQ(b->TotalCount(), 3);

  // The same counts in each encoding, zeros written out or not, give one
  // histogram: zeros are never held as counts.
  HdrSnapshot runs = Snap(1, 60000, 2);
  runs.Values = {-2, 3, -4, 1, 0, 0, 6};
  HdrSnapshot zeros = Snap(1, 60000, 2);
  zeros.Values = {0, 0, 3, 0, 0, 0, 0, 1, 0, 0, 6};
  HdrSnapshot denseToo = Snap(1, 60000, 2);
  denseToo.Counts = {0, 3, 0, 0, 0, 0, 1, 0, 0, 6, 0};
  denseToo.Skipped = 1;
  HdrSnapshot sparse = Snap(1, 60000, 2);
  sparse.Buckets = {{2, 3}, {5, 0}, {7, 1}, {10, 6}};
  auto want = runs.Import();
  ASSERT_TRUE(want.has_value());
  // Only indexes 2, 7 and 10 hold counts, so there are three bins even though the list also spells
  // out zeros at 8 and 9.
  EXPECT_EQ(want->Bins().size(), 3u);
  for (const HdrSnapshot* s : {&zeros, &denseToo, &sparse}) {
    auto got = s->Import();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *want);
  }

  // Dense lists of mostly zeros, with counts at every place in a group of
  // four, and running past the end of the counts array (1280 long here).
  for (const int64_t skipped : {0, 3, 1270, 1275}) {
    HdrSnapshot longDense = Snap(1, 60000, 2);
    longDense.Skipped = skipped;
    longDense.Counts.assign(23, 0);
    HdrSnapshot asSparse = Snap(1, 60000, 2);
    for (const int64_t at : {0, 5, 6, 11, 12, 15, 21, 22}) {
      longDense.Counts[static_cast<size_t>(at)] = at + 1;
      // A sparse index past the array is refused, whereas a dense count there is dropped, so the
      // expected snapshot must leave it out. With 1270 skipped, positions 0, 5 and 6 remain and 11
      // would be index 1281.
      if (skipped + at < 1280) asSparse.Buckets[skipped + at] = at + 1;
    }
    auto got = longDense.Import();
    auto expected = asSparse.Import();
    ASSERT_TRUE(got.has_value()) << skipped;
    ASSERT_TRUE(expected.has_value()) << skipped;
    EXPECT_EQ(*got, *expected) << skipped;
  }

  // One index named by all three: run-length wins, then sparse, then dense.
  HdrSnapshot all = Snap(1, 60000, 2);
  all.Counts = {1, 1, 1};
  all.Buckets = {{1, 7}, {2, 8}};
  all.Values = {-2, 9};
  auto a = all.Import();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(Dense(*a, 4), (std::vector<int64_t>{1, 7, 9, 0}));
  // 1 + 7 + 9: a later encoding replaces the count and the total follows. Adding the three
  // encodings up would give 27.
  EXPECT_EQ(a->TotalCount(), 17);

  // A zero run-length entry is a count of zero that still overwrites.
  HdrSnapshot zero = Snap(1, 60000, 2);
  zero.Counts = {3};
  zero.Values = {0, 5};
  auto z = zero.Import();
  ASSERT_TRUE(z.has_value());
  // The explicit 0 clears the dense 3 at index 0. A skip would have left it, as the -2 above left
  // index 1 at 7.
  EXPECT_EQ(Dense(*z, 3), (std::vector<int64_t>{0, 5, 0}));
  EXPECT_EQ(z->TotalCount(), 5);
}

TEST(HistogramMerge, AddsCountsAndDropsWhatTargetCannotHold) {
  Histogram target(1, 60000, 2);
  target.RecordValues(10, 2);
  Histogram same(1, 60000, 2);
  same.RecordValues(10, 3);
  same.RecordValues(300, 1);
  target.Merge(same);
  EXPECT_EQ(target.CountAtIndex(10), 5);
  EXPECT_EQ(target.CountAtIndex(target.IndexOf(300)), 1);
  EXPECT_EQ(target.TotalCount(), 6);

  // Finer source: values land at their lowest equivalent in the target;
  // values above the target's range are dropped and not counted.
  Histogram fine(1, 10000000, 3);
  fine.RecordValues(1001, 4);     // source index lowest value 1001 -> target 1000..1003
  fine.RecordValues(5000000, 7);  // beyond 65535: dropped
  target.Merge(fine);
  EXPECT_EQ(target.CountAtIndex(target.IndexOf(1000)), 4);
  EXPECT_EQ(target.TotalCount(), 10);
  EXPECT_EQ(target.LowestDiscernibleValue(), 1);
  EXPECT_EQ(target.HighestTrackableValue(), 60000);

  // Same layout but a longer array: counts past the target's end are dropped.
  Histogram longer(1, 10000000, 2);
  // Value 3 has the same index in both layouts. 70000 has index 1288 in the longer array, beyond
  // the 1280 counts of the shorter one.
  longer.RecordValues(3, 1);
  longer.RecordValues(70000, 5);
  Histogram shorter(1, 60000, 2);
  shorter.RecordValues(3, 2);
  shorter.Merge(longer);
  EXPECT_EQ(shorter.CountAtIndex(3), 3);
  EXPECT_EQ(shorter.TotalCount(), 3);
  EXPECT_EQ(shorter.Bins().size(), 1u);

  // Coarser source: one source index spreads over its lowest value only.
  Histogram coarse(1024, 1 << 30, 1);
  // At this resolution 40000 shares an index with 38912..40959, so both counts arrive in the
  // target at 38912, and nothing goes to the other target indexes in that span.
  coarse.RecordValues(40000, 2);
  Histogram into(1, 60000, 2);
  into.Merge(coarse);
  EXPECT_EQ(into.CountAtIndex(into.IndexOf(coarse.LowestEquivalentValue(40000))), 2);
  EXPECT_EQ(into.TotalCount(), 2);
}

TEST(HistogramPercentile, HighestEquivalentRule) {
  // Empty: 0 at every percentile, whatever the width of the first index.
  for (int64_t lowest : std::initializer_list<int64_t>{1, 2, 1000, 1024, int64_t{1} << 40}) {
    Histogram empty(lowest, int64_t{1} << 50, 2);
    // With a lowest value of 1000 the first index covers 0..511, so reporting its highest
    // equivalent value would give 511 for a histogram without any counts.
    for (double p : {0.0, 50.0, 95.0, 100.0}) EXPECT_EQ(empty.ValueAtPercentile(p), 0) << lowest << " at " << p;
  }

  Histogram h(1, 60000, 2);
  for (int v = 1; v <= 100; ++v) h.RecordValues(v);
  EXPECT_EQ(h.ValueAtPercentile(95), 95);
  EXPECT_EQ(h.ValueAtPercentile(100), 100);
  // Percentiles above 100 are treated as 100.
  EXPECT_EQ(h.ValueAtPercentile(250), 100);
  EXPECT_EQ(h.ValueAtPercentile(0), 0);  // target count 0 is reached at index 0

  Histogram coarse(1, 60000, 2);
  coarse.RecordValues(1000, 9);
  coarse.RecordValues(30000, 1);
  EXPECT_EQ(coarse.ValueAtPercentile(50), 1003);  // 1000..1003 share an index
  // 95 % of 10 counts is 9.5, which has to round up to 10; the nine counts at 1000 do not reach
  // it, so the answer comes from the index of 30000, which ends at 30079.
  EXPECT_EQ(coarse.ValueAtPercentile(95), coarse.HighestEquivalentValue(30000));
  EXPECT_EQ(coarse.ValueAtPercentile(0), 0);
}

TEST(HistogramCounts, SaturateInsteadOfOverflowing) {
  Histogram h(1, 60000, 2);
  ASSERT_TRUE(h.RecordValues(5, kMax));
  // Recording onto a full count still succeeds; the count stays at the maximum instead of wrapping
  // to a negative number.
  ASSERT_TRUE(h.RecordValues(5, 10));
  ASSERT_TRUE(h.RecordValues(6, 1));
  EXPECT_EQ(h.CountAtIndex(5), kMax);
  EXPECT_EQ(h.TotalCount(), kMax);
  Histogram other = h;
  // Merging saturates index by index: 5 stays at the maximum while 6 still goes from 1 to 2. The
  // percentile must also stay usable with the total at its limit.
  h.Merge(other);
  EXPECT_EQ(h.CountAtIndex(6), 2);
  EXPECT_EQ(h.ValueAtPercentile(95), 5);
}

}  // namespace
}  // namespace apm::model
