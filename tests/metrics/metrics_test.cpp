/*
 * Checks the metrics library through its public interface, mainly by comparing rendered text in
 * full. Metrics are built and updated first, then registered with a Registry under a prefix, and
 * Render turns them into Prometheus text. Values kept elsewhere join through callbacks that fill
 * in numbers at render time. Other tests cover what registration and construction refuse, how
 * label indexes map to series, where bucket edges fall, and that counts stay exact when eight
 * threads update the same metrics during rendering.
 */
#include "metrics/metrics.h"

#include <array>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using metrics::Counter;
using metrics::Family;
using metrics::Gauge;
using metrics::Histogram;
using metrics::Label;
using metrics::Registry;

// Finite and strictly increasing, as the Histogram constructor demands. Three bounds give four
// cumulative counts, because a last bucket for +Inf is added to them.
constexpr std::array<double, 3> kBounds{0.1, 1, 2.5};

TEST(Registry, RendersEveryKindExactly) {
  Counter uploads;
  uploads.Inc();
  uploads.Inc(41);
  Gauge held;
  held.Set(7);
  // Gauges are signed: 7 - 10 renders as -3.
  held.Add(-10);
  Family<Counter> requests({{"route", {"/a", "/b"}}, {"status", {"200", "404"}}});
  // Indexes follow the order in which the labels were declared, so (0, 1) is route "/a" with
  // status "404".
  requests.At(0, 1).Inc(3);
  requests.At(1, 0).Inc();
  Family<Counter> sparse({{"route", {"/a", "/b"}}, {"status", {"200", "404"}}});
  sparse.At(1, 1).Inc(2);
  Family<Gauge> open({{"protocol", {"h1", "h2"}}});
  open.At(1).Set(4);
  Family<Histogram> wait({{"queue", {"m", "t"}}}, std::span<const double>(kBounds));
  wait.At(0).Observe(0.1);  // on a bound: counted in that bucket
  // With 0.1 and 30 this makes the sum 32.1 and the cumulative counts 1, 1, 2, 3. Queue "t" gets
  // no observation, yet its whole set of zero lines is expected.
  wait.At(0).Observe(2);
  wait.At(0).Observe(30);  // past the last bound: "+Inf" only
  Histogram single(kBounds);
  // Lies between 0.1 and 1, so the counts read 0, 1, 1, 1.
  single.Observe(0.25);

  Registry r("qv_");
  r.Add("uploads_total", "Uploads taken.", uploads);
  r.Add("held_bytes", "Bytes held.", held);
  r.Add("requests_total", "Requests by route and status.", requests);
  // Same shape as requests_total, which prints its zeros; here the three series never incremented
  // are left out.
  r.Add("sparse_total", "Only touched series.", sparse, Registry::Series::kTouched);
  r.Add("connections_open", "Connections by protocol.", open);
  r.Add("wait_seconds", "Time waited.", wait);
  r.Add("single_seconds", "One histogram.", single);
  // The callback gets one slot for each label value, in declared order: v[0] is queue "m" and v[1]
  // is queue "t".
  r.AddRead(Registry::Type::kGauge, "queue_tasks", "Read at render time.", {{"queue", {"m", "t"}}},
            [](std::span<double> v) {
              v[0] = 3;
              v[1] = 0.5;
            });
  r.AddRead(Registry::Type::kCounter, "read_total", "A counter kept elsewhere.", [] { return 12.0; });

  // One comparison of the whole text also pins what single lines could not: metrics come out in
  // the order they were added, each with HELP, then TYPE, then its samples.
  EXPECT_EQ(r.Render(),
            "# HELP qv_uploads_total Uploads taken.\n"
            "# TYPE qv_uploads_total counter\n"
            "qv_uploads_total 42\n"
            "# HELP qv_held_bytes Bytes held.\n"
            "# TYPE qv_held_bytes gauge\n"
            "qv_held_bytes -3\n"
            "# HELP qv_requests_total Requests by route and status.\n"
            "# TYPE qv_requests_total counter\n"
            "qv_requests_total{route=\"/a\",status=\"200\"} 0\n"
            "qv_requests_total{route=\"/a\",status=\"404\"} 3\n"
            "qv_requests_total{route=\"/b\",status=\"200\"} 1\n"
            "qv_requests_total{route=\"/b\",status=\"404\"} 0\n"
            "# HELP qv_sparse_total Only touched series.\n"
            "# TYPE qv_sparse_total counter\n"
            "qv_sparse_total{route=\"/b\",status=\"404\"} 2\n"
            "# HELP qv_connections_open Connections by protocol.\n"
            "# TYPE qv_connections_open gauge\n"
            "qv_connections_open{protocol=\"h1\"} 0\n"
            "qv_connections_open{protocol=\"h2\"} 4\n"
            "# HELP qv_wait_seconds Time waited.\n"
            "# TYPE qv_wait_seconds histogram\n"
            "qv_wait_seconds_bucket{queue=\"m\",le=\"0.1\"} 1\n"
            "qv_wait_seconds_bucket{queue=\"m\",le=\"1\"} 1\n"
            "qv_wait_seconds_bucket{queue=\"m\",le=\"2.5\"} 2\n"
            "qv_wait_seconds_bucket{queue=\"m\",le=\"+Inf\"} 3\n"
            "qv_wait_seconds_sum{queue=\"m\"} 32.1\n"
            "qv_wait_seconds_count{queue=\"m\"} 3\n"
            "qv_wait_seconds_bucket{queue=\"t\",le=\"0.1\"} 0\n"
            "qv_wait_seconds_bucket{queue=\"t\",le=\"1\"} 0\n"
            "qv_wait_seconds_bucket{queue=\"t\",le=\"2.5\"} 0\n"
            "qv_wait_seconds_bucket{queue=\"t\",le=\"+Inf\"} 0\n"
            "qv_wait_seconds_sum{queue=\"t\"} 0\n"
            "qv_wait_seconds_count{queue=\"t\"} 0\n"
            "# HELP qv_single_seconds One histogram.\n"
            "# TYPE qv_single_seconds histogram\n"
            "qv_single_seconds_bucket{le=\"0.1\"} 0\n"
            "qv_single_seconds_bucket{le=\"1\"} 1\n"
            "qv_single_seconds_bucket{le=\"2.5\"} 1\n"
            "qv_single_seconds_bucket{le=\"+Inf\"} 1\n"
            "qv_single_seconds_sum 0.25\n"
            "qv_single_seconds_count 1\n"
            "# HELP qv_queue_tasks Read at render time.\n"
            "# TYPE qv_queue_tasks gauge\n"
            "qv_queue_tasks{queue=\"m\"} 3\n"
            "qv_queue_tasks{queue=\"t\"} 0.5\n"
            "# HELP qv_read_total A counter kept elsewhere.\n"
            "# TYPE qv_read_total counter\n"
            "qv_read_total 12\n");
}

TEST(Registry, ValuesAndTextAreEscapedAndFormattedAsTheFormatReadsThem) {
  Registry r("");
  // Backslashes and line feeds are escaped in help text and label values alike; the label values
  // also cover the double quote, which would otherwise end the value early.
  r.AddRead(Registry::Type::kGauge, "odd", "Back\\slash and\nline feed.",
            {{"v", {"quote\"", "back\\slash", "line\nfeed"}}}, [](std::span<double> v) {
              v[0] = std::numeric_limits<double>::quiet_NaN();
              v[1] = -std::numeric_limits<double>::infinity();
              v[2] = 1e20;
            });
  // Expects the shortest digits that read back as the same double, not a fixed number of decimals.
  r.AddRead(Registry::Type::kGauge, "small", "A fraction.", [] { return 1.0 / 3; });
  r.AddRead(Registry::Type::kGauge, "tenth_of_milli", "Written out.", [] { return 0.0001; });
  r.AddRead(Registry::Type::kGauge, "tiny", "An exponent.", [] { return 1.5e-7; });
  // Needs all 17 significant digits: doubles of this size are 0.25 apart, so the half is stored
  // exactly and must not be rounded away.
  r.AddRead(Registry::Type::kGauge, "large", "Past whole numbers written out.", [] { return 1234567890123456.5; });
  r.AddRead(Registry::Type::kGauge, "negative_whole", "A negative whole number.", [] { return -2.0; });
  EXPECT_EQ(r.Render(),
            "# HELP odd Back\\\\slash and\\nline feed.\n"
            "# TYPE odd gauge\n"
            "odd{v=\"quote\\\"\"} NaN\n"
            "odd{v=\"back\\\\slash\"} -Inf\n"
            "odd{v=\"line\\nfeed\"} 1e+20\n"
            "# HELP small A fraction.\n"
            "# TYPE small gauge\n"
            "small 0.3333333333333333\n"
            "# HELP tenth_of_milli Written out.\n"
            "# TYPE tenth_of_milli gauge\n"
            "tenth_of_milli 0.0001\n"
            "# HELP tiny An exponent.\n"
            "# TYPE tiny gauge\n"
            "tiny 1.5e-07\n"
            "# HELP large Past whole numbers written out.\n"
            "# TYPE large gauge\n"
            "large 1234567890123456.5\n"
            "# HELP negative_whole A negative whole number.\n"
            "# TYPE negative_whole gauge\n"
            "negative_whole -2\n");
}

TEST(Registry, RefusesWhatPrometheusWouldNotReadOrWouldMisread) {
  Counter c;
  Gauge g;
  Histogram h(kBounds);
  // Families accept bad, reserved and repeated label names when built. The refusal comes from
  // Registry::Add, so these constructions can stand outside EXPECT_THROW.
  Family<Counter> badLabel({{"bad-name", {"x"}}});
  Family<Counter> reservedLabel({{"__x", {"x"}}});
  Family<Counter> twice({{"a", {"x"}}, {"a", {"y"}}});
  // A histogram writes its own "le" label on bucket lines, so a label of that name would clash
  // with it.
  Family<Histogram> le({{"le", {"x"}}}, std::span<const double>(kBounds));
  struct Case {
    const char* what;
    std::function<void(Registry&)> add;
  } cases[] = {
      {"counter without _total", [&](Registry& r) { r.Add("uploads", "h", c); }},
      {"gauge with _total", [&](Registry& r) { r.Add("held_total", "h", g); }},
      {"histogram with _total", [&](Registry& r) { r.Add("wait_total", "h", h); }},
      {"name with a dash", [&](Registry& r) { r.Add("a-b_total", "h", c); }},
      {"name starting with a digit", [&](Registry& r) { r.Add("1a", "h", g); }},
      {"empty help", [&](Registry& r) { r.Add("held", "", g); }},
      {"label name with a dash", [&](Registry& r) { r.Add("x_total", "h", badLabel); }},
      {"reserved label name", [&](Registry& r) { r.Add("x_total", "h", reservedLabel); }},
      {"label given twice", [&](Registry& r) { r.Add("x_total", "h", twice); }},
      {"histogram label le", [&](Registry& r) { r.Add("x_seconds", "h", le); }},
      {"read label without values",
       [&](Registry& r) {
         r.AddRead(Registry::Type::kGauge, "x", "h", {{"a", {}}}, [](std::span<double>) {});
       }},
      {"read counter without _total",
       [&](Registry& r) { r.AddRead(Registry::Type::kCounter, "x", "h", [] { return 0.0; }); }},
      {"the same name twice",
       [&](Registry& r) {
         r.Add("held", "h", g);
         r.Add("held", "h", g);
       }},
  };
  for (const auto& tc : cases) {
    // A fresh registry for each case, so that none is refused merely because an earlier one used
    // the same name, as several do with "x_total".
    Registry r("");
    EXPECT_THROW(tc.add(r), std::invalid_argument) << tc.what;
  }
  // The prefix counts as part of the name.
  Registry digits("9_");
  // "x" is a valid gauge name by itself; only the joined "9_x" starts with a digit.
  EXPECT_THROW(digits.Add("x", "h", g), std::invalid_argument);
}

TEST(Family, MetricsAreFoundByTheIndexOfEachLabelsValue) {
  Family<Counter> f({{"a", {"x", "y", "z"}}, {"b", {"p", "q"}}});
  ASSERT_EQ(f.Size(), 6u);
  // Position 2 * 2 + 1 = 5, since the second label has two values.
  f.At(2, 1).Inc(5);
  f.At(0, 1).Inc(1);
  EXPECT_EQ(f.Nth(5).Value(), 5u);  // the last label changes fastest
  EXPECT_EQ(f.Nth(1).Value(), 1u);
  EXPECT_EQ(f.At(2, 1).Value(), 5u);
  EXPECT_THROW(f.At(3, 0), std::out_of_range);
  EXPECT_THROW(f.At(0, 2), std::out_of_range);
  // Giving fewer indexes than there are labels is refused too, not read as index 0 for the rest.
  EXPECT_THROW(f.At(0), std::out_of_range);
  // Unlike a bad label name, a label without values is refused at construction.
  EXPECT_THROW(Family<Counter>({{"a", {}}}), std::invalid_argument);
}

TEST(Histogram, BucketsCountUpToAndIncludingTheirBound) {
  Histogram h(kBounds);
  // Up to 0.1 come three values (-1, 0, 0.1), up to 1 two more, up to 2.5 one more, and 2.6 and
  // infinity fall in the last bucket: 3, 5, 6, 8.
  for (double v : {-1.0, 0.0, 0.1, 0.1000001, 1.0, 2.5, 2.6, std::numeric_limits<double>::infinity()}) h.Observe(v);
  auto s = h.Read();
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{3, 5, 6, 8}));
  // NaN is not at or below any bound, but it still counts as an observation, so the total goes
  // from 8 to 9.
  h.Observe(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(h.Read().cumulative.back(), 9u);

  // No bounds, a repeated one, a descending pair, and an explicit infinity, which the implied last
  // bucket already covers.
  const std::vector<std::vector<double>> bad = {{}, {1, 1}, {2, 1}, {1, std::numeric_limits<double>::infinity()}};
  for (const auto& b : bad) EXPECT_THROW(Histogram{std::span<const double>(b)}, std::invalid_argument);
}

TEST(Counting, IsExactFromManyThreadsAtOnce) {
  Counter c;
  Gauge g;
  Histogram h(kBounds);
  Family<Counter> f({{"k", {"a", "b"}}});
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the metrics are shared by reference and
    // must outlive the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        c.Inc();
        // Even threads add and odd ones subtract, so the gauge ends at zero only while kThreads is
        // even.
        g.Add(t % 2 == 0 ? 1 : -1);
        // 0.5 is exact in binary, so the sum does not depend on the order in which threads add to
        // it.
        h.Observe(0.5);
        f.At(i % 2).Inc();
      }
    });
  }
  // Rendering while they count is allowed.
  Registry r("");
  r.Add("c_total", "h", c);
  r.Add("h_seconds", "h", h);
  // Values are still moving here, so only the presence of output can be checked.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(r.Render().empty());
  // Exact totals hold only after every thread has been joined, so the reads come after this.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(g.Value(), 0);
  auto s = h.Read();
  // 8 * 20000 = 160000 observations, all above 0.1 and within 1. The products are constant
  // expressions; otherwise int to uint64_t would be a narrowing error inside the braces.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{0, kThreads * kEach, kThreads * kEach, kThreads * kEach}));
  EXPECT_DOUBLE_EQ(s.sum, 0.5 * kThreads * kEach);
  EXPECT_EQ(f.At(0).Value() + f.At(1).Value(), uint64_t{kThreads} * kEach);
}

}  // namespace
