#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace metrics {

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Metric names may also hold colons, which Prometheus keeps for recording
// rules: ours never use them.
bool ValidName(std::string_view n) {
  if (n.empty() || !IsNameStart(n[0])) return false;
  return std::all_of(n.begin(), n.end(), IsNameChar);
}

void Append(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Append(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Whole numbers as integers (what the counts read from owners are), others
// as the shortest text that reads back as the same double: plain decimals
// while they are short ("0.0001", as bucket bounds are usually written), the
// exponent form past them.
void Append(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    Append(out, static_cast<int64_t>(v));
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  auto r = a >= 1e-6 && a < 1e15 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                                 : std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A label value between double quotes: backslash, double quote and line
// feed escaped.
void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

// HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void CheckLabels(const std::vector<Label>& labels, bool histogram) {
  std::set<std::string_view> seen;
  for (const auto& l : labels) {
    if (!ValidName(l.name) || l.name.starts_with("__"))
      throw std::invalid_argument("invalid label name \"" + l.name + "\"");
    if (histogram && l.name == "le") throw std::invalid_argument("a histogram's label may not be named le");
    if (!seen.insert(l.name).second) throw std::invalid_argument("label " + l.name + " given twice");
    if (l.values.empty()) throw std::invalid_argument("label " + l.name + " has no values");
  }
}

// Every combination's label text (`a="x",b="y"`), in Family order.
std::vector<std::string> LabelTexts(const std::vector<Label>& labels) {
  std::vector<std::string> texts{""};
  for (const auto& l : labels) {
    std::vector<std::string> next;
    next.reserve(texts.size() * l.values.size());
    for (const auto& prefix : texts) {
      for (const auto& v : l.values) {
        std::string t = prefix;
        if (!t.empty()) t += ',';
        t += l.name;
        t += "=\"";
        AppendLabelValue(t, v);
        t += '"';
        next.push_back(std::move(t));
      }
    }
    texts = std::move(next);
  }
  return texts;
}

size_t Combinations(const std::vector<Label>& labels) {
  size_t n = 1;
  for (const auto& l : labels) n *= l.values.size();
  return n;
}

// One series line: name, labels when there are any, the value.
template <class V>
void AppendSeries(std::string& out, std::string_view name, std::string_view labels, V value,
                  std::string_view suffix = "") {
  out += name;
  out += suffix;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  Append(out, value);
  out += '\n';
}

// A histogram's lines under `labels` (without le).
void HistogramLines(std::string& out, std::string_view name, std::string_view labels,
                    const std::vector<std::string>& les, const Histogram& h) {
  const Histogram::Snapshot s = h.Read();
  for (size_t i = 0; i < s.cumulative.size(); ++i) {
    out += name;
    out += "_bucket{";
    if (!labels.empty()) {
      out += labels;
      out += ',';
    }
    out += les[i];
    out += "} ";
    Append(out, s.cumulative[i]);
    out += '\n';
  }
  AppendSeries(out, name, labels, s.sum, "_sum");
  AppendSeries(out, name, labels, s.cumulative.back(), "_count");
}

std::vector<std::string> LeTexts(const Histogram& h) {
  std::vector<std::string> les;
  for (double b : h.Bounds()) {
    std::string t = "le=\"";
    Append(t, b);
    les.push_back(t + "\"");
  }
  les.emplace_back("le=\"+Inf\"");
  return les;
}

}  // namespace

Histogram::Histogram(std::span<const double> upperBounds)
    : bounds_(upperBounds.begin(), upperBounds.end()),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(upperBounds.size() + 1)) {
  if (bounds_.empty()) throw std::invalid_argument("a histogram needs at least one bucket bound");
  for (size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i])) throw std::invalid_argument("histogram bounds must be finite");
    if (i > 0 && !(bounds_[i - 1] < bounds_[i])) throw std::invalid_argument("histogram bounds must ascend");
  }
}

void Histogram::Observe(double v) {
  // The first bound the value does not exceed; NaN and values past the last
  // bound count under "+Inf" only.
  size_t i = std::isnan(v) ? bounds_.size()
                           : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

Registry::Registry(std::string prefix) : prefix_(std::move(prefix)) {}

Registry::Entry& Registry::Define(std::string_view name, std::string_view help, std::string_view type) {
  std::string full = prefix_ + std::string(name);
  if (!ValidName(full)) throw std::invalid_argument("invalid metric name \"" + full + "\"");
  const bool total = full.ends_with("_total");
  if (type == "counter" && !total) throw std::invalid_argument("counter " + full + " must end in _total");
  if (type != "counter" && total)
    throw std::invalid_argument(std::string(type) + " " + full + " may not end in _total");
  if (help.empty()) throw std::invalid_argument(full + " has no help text");
  for (const auto& e : entries_)
    if (e.name == full) throw std::invalid_argument(full + " registered twice");
  entries_.push_back(Entry{std::move(full), EscapeHelp(help), type, {}});
  return entries_.back();
}

void Registry::Add(std::string_view name, std::string_view help, const Counter& c) {
  Define(name, help, "counter").write = [&c](const Entry& e, std::string& out) {
    AppendSeries(out, e.name, "", c.Value());
  };
}

void Registry::Add(std::string_view name, std::string_view help, const Gauge& g) {
  Define(name, help, "gauge").write = [&g](const Entry& e, std::string& out) {
    AppendSeries(out, e.name, "", g.Value());
  };
}

void Registry::Add(std::string_view name, std::string_view help, const Histogram& h) {
  Define(name, help, "histogram").write = [&h, les = LeTexts(h)](const Entry& e, std::string& out) {
    HistogramLines(out, e.name, "", les, h);
  };
}

void Registry::Add(std::string_view name, std::string_view help, const Family<Counter>& f, Series series) {
  CheckLabels(f.Labels(), false);
  Define(name, help, "counter").write = [&f, series, texts = LabelTexts(f.Labels())](const Entry& e, std::string& out) {
    for (size_t i = 0; i < f.Size(); ++i) {
      const uint64_t v = f.Nth(i).Value();
      if (series == Series::kTouched && v == 0) continue;
      AppendSeries(out, e.name, texts[i], v);
    }
  };
}

void Registry::Add(std::string_view name, std::string_view help, const Family<Gauge>& f) {
  CheckLabels(f.Labels(), false);
  Define(name, help, "gauge").write = [&f, texts = LabelTexts(f.Labels())](const Entry& e, std::string& out) {
    for (size_t i = 0; i < f.Size(); ++i) AppendSeries(out, e.name, texts[i], f.Nth(i).Value());
  };
}

void Registry::Add(std::string_view name, std::string_view help, const Family<Histogram>& f) {
  CheckLabels(f.Labels(), true);
  Define(name, help, "histogram").write = [&f, texts = LabelTexts(f.Labels()), les = LeTexts(f.Nth(0))](
                                              const Entry& e, std::string& out) {
    for (size_t i = 0; i < f.Size(); ++i) HistogramLines(out, e.name, texts[i], les, f.Nth(i));
  };
}

void Registry::AddRead(Type type, std::string_view name, std::string_view help, const std::vector<Label>& labels,
                       std::function<void(std::span<double>)> read) {
  CheckLabels(labels, false);
  Define(name, help, type == Type::kCounter ? "counter" : "gauge").write =
      [read = std::move(read), texts = LabelTexts(labels), n = Combinations(labels)](const Entry& e, std::string& out) {
        std::vector<double> values(n, 0.0);
        read(values);
        for (size_t i = 0; i < n; ++i) AppendSeries(out, e.name, texts[i], values[i]);
      };
}

void Registry::AddRead(Type type, std::string_view name, std::string_view help, std::function<double()> read) {
  Define(name, help, type == Type::kCounter ? "counter" : "gauge").write =
      [read = std::move(read)](const Entry& e, std::string& out) { AppendSeries(out, e.name, "", read()); };
}

std::string Registry::Render() const {
  std::string out;
  RenderTo(out);
  return out;
}

void Registry::RenderTo(std::string& out) const {
  for (const auto& e : entries_) {
    out += "# HELP ";
    out += e.name;
    out += ' ';
    out += e.help;
    out += "\n# TYPE ";
    out += e.name;
    out += ' ';
    out += e.type;
    out += '\n';
    e.write(e, out);
  }
}

}  // namespace metrics
