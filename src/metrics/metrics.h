// Operators' metrics: counters, gauges and histograms with fixed buckets,
// families of them over labels whose values are all fixed in code, and a
// registry that renders them in the Prometheus text exposition format.
//
// Counting is one relaxed atomic operation (a histogram: two, and a search of
// its few bounds), so it may sit on any hot path. Nothing here allocates after
// construction except Render. A label's values are listed when its family is
// made, so what daemons send can never add a series.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// Only ever goes up.
class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Goes up and down.
class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Observations counted into buckets whose upper bounds are fixed when it is
// made (ascending, finite; "+Inf" is added), with their count and sum.
class Histogram {
 public:
  // Throws std::invalid_argument when the bounds are empty, not ascending or not finite.
  explicit Histogram(std::span<const double> upperBounds);

  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then "+Inf" (the count)
    double sum = 0;
  };
  // Each bucket is read on its own: a snapshot taken while others observe may
  // lack an observation in a bucket whose sum already has it, as with every
  // lock-free histogram.
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

// One label: its name and every value it can take.
struct Label {
  std::string name;
  std::vector<std::string> values;
};

// One metric per combination of label values, all made at once. Metrics are
// found by the index of each label's value (an enum of the caller's), in the
// order the labels were given.
template <class M>
class Family {
 public:
  // `args` are given to every metric's constructor.
  template <class... Args>
  explicit Family(std::initializer_list<Label> labels, const Args&... args) : labels_(labels) {
    size_t n = 1;
    for (const auto& l : labels_) {
      if (l.values.empty()) throw std::invalid_argument("label " + l.name + " has no values");
      n *= l.values.size();
    }
    for (size_t i = 0; i < n; ++i) metrics_.emplace_back(args...);
  }
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The metric of these label value indices, one per label.
  template <class... I>
  M& At(I... index) {
    return metrics_[Position({static_cast<size_t>(index)...})];
  }
  template <class... I>
  const M& At(I... index) const {
    return metrics_[Position({static_cast<size_t>(index)...})];
  }

  const std::vector<Label>& Labels() const { return labels_; }
  size_t Size() const { return metrics_.size(); }
  // By position: the last label's value changes fastest.
  const M& Nth(size_t i) const { return metrics_[i]; }

 private:
  size_t Position(std::initializer_list<size_t> index) const {
    if (index.size() != labels_.size()) throw std::out_of_range("wrong number of label indices");
    size_t pos = 0;
    const size_t* i = index.begin();
    for (const auto& l : labels_) {
      if (*i >= l.values.size()) throw std::out_of_range("label index out of range for " + l.name);
      pos = pos * l.values.size() + *i++;
    }
    return pos;
  }

  std::vector<Label> labels_;
  std::deque<M> metrics_;  // deque: metrics are neither copied nor moved
};

// The metrics of one program, rendered together. Registration happens before
// the first Render and throws std::invalid_argument on a name Prometheus does
// not accept, a counter not ending in "_total" (or another type that does), or
// a name given twice. The registry borrows what it is given: each must outlive it.
class Registry {
 public:
  // Prepended to every name ("quorvane_proxy_").
  explicit Registry(std::string prefix);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  enum class Type { kCounter, kGauge };
  // Which series of a family are shown: all of them, or those that have
  // counted something (for families with many combinations that mostly stay
  // unused, such as route by status).
  enum class Series { kAll, kTouched };

  void Add(std::string_view name, std::string_view help, const Counter& c);
  void Add(std::string_view name, std::string_view help, const Gauge& g);
  void Add(std::string_view name, std::string_view help, const Histogram& h);
  void Add(std::string_view name, std::string_view help, const Family<Counter>& f, Series series = Series::kAll);
  void Add(std::string_view name, std::string_view help, const Family<Gauge>& f);
  void Add(std::string_view name, std::string_view help, const Family<Histogram>& f);

  // Values read from their owners at render time, where that is cheaper than
  // counting as they change. `read` fills one value per combination of the
  // labels' values, in Family order (no labels: one value). It runs on the
  // rendering thread and must be safe there.
  void AddRead(Type type, std::string_view name, std::string_view help, const std::vector<Label>& labels,
               std::function<void(std::span<double> values)> read);
  void AddRead(Type type, std::string_view name, std::string_view help, std::function<double()> read);

  // The text exposition format (version 0.0.4): HELP and TYPE, then the series.
  std::string Render() const;
  void RenderTo(std::string& out) const;

  // The Content-Type of what Render returns.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  struct Entry {
    std::string name;  // with the prefix
    std::string help;
    std::string_view type;
    std::function<void(const Entry&, std::string& out)> write;
  };
  Entry& Define(std::string_view name, std::string_view help, std::string_view type);

  std::string prefix_;
  std::vector<Entry> entries_;
};

}  // namespace metrics
