/*
 * Fills an aggregate of services, operations, errors and deprecations with seeded random figures,
 * writes it as JSON under a random key, then gzips and Base64-encodes it. GenerateUpload drives
 * the work: Snapshot records each histogram and lets Encode pick its written form, while MakeError
 * refers to operation names collected earlier, so services must come first. If member order or
 * unknown members are to vary, Reshape rewrites the finished text before it is compressed. Content
 * is drawn from one sequential random stream, so adding, removing or moving a draw changes
 * everything generated after it.
 */
#include "upload_generator.h"

#include <algorithm>
#include <random>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apm/model/model.h"
#include "apm/util/codec.h"

namespace apm::bench {
namespace {

using model::Histogram;

// The generator's own random numbers draw the document's content; the layout
// variations draw from this one, so they leave the content as it is.
struct Layout {
  // Held by reference, so the shape must outlive the Layout.
  const UploadShape& shape;
  std::mt19937_64 rng;
  // A share of 0 returns before drawing, so a variation that is switched off does not disturb the
  // layout stream. Draws are below 1, so a share of 1 always hits.
  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }
};

// Rewrites the run-length counts of an export in the encoding asked for.
void Encode(model::HdrSnapshot& s, const Histogram& h, Layout& layout) {
  HistogramEncoding e = layout.shape.histogramEncoding;
  if (e == HistogramEncoding::kMixed) {
    // Dense lists carry every zero between the first and the last count
    // (twice the document in all): few of them keep the document near the
    // size of the others.
    const uint64_t r = layout.rng() % 16;
    // Of the 16 values, 0 to 11 choose run-length, 12 to 14 sparse and 15 dense.
    e = r < 12 ? HistogramEncoding::kRunLength : r < 15 ? HistogramEncoding::kSparse : HistogramEncoding::kDense;
  }
  auto bins = h.Bins();
  // The emptiness test protects front() and back(). The steps below also rely on bins being in
  // ascending index order.
  if (e == HistogramEncoding::kDense && !bins.empty()) {
    s.Values.clear();
    s.Skipped = bins.front().index;
    // Bins at 5, 6 and 9 with counts 2, 1 and 4 give Skipped 5 and Counts 2, 1, 0, 0, 4.
    s.Counts.assign(bins.back().index - bins.front().index + 1, 0);
    for (const Histogram::Bin& b : bins) s.Counts[b.index - bins.front().index] = b.count;
  } else if (e == HistogramEncoding::kSparse) {
    // The run-length list is emptied so that the counts are not present in two forms at once.
    s.Values.clear();
    for (const Histogram::Bin& b : bins) s.Buckets[b.index] = b.count;
  } else if (layout.shape.zeroGaps) {
    s.Values.clear();
    // next is the index just after the last count written. Bins at 5, 6 and 9 with counts 2, 1 and
    // 4 become -5, 2, 1, 0, 0, 4: the gap of five is one negative skip, the gap of two is spelled
    // out as zeros.
    uint64_t next = 0;
    for (const Histogram::Bin& b : bins) {
      const uint64_t gap = b.index - next;
      if (gap > 2) {
        s.Values.push_back(-static_cast<int64_t>(gap));
      } else {
        s.Values.insert(s.Values.end(), gap, 0);
      }
      s.Values.push_back(b.count);
      next = uint64_t{b.index} + 1;
    }
  }
}

// Response times in milliseconds: log-normal, like real request latencies,
// recorded until the run-length export has about `entries` entries.
std::unique_ptr<model::HdrSnapshot> Snapshot(std::mt19937_64& rng, Layout& layout, int entries, double medianMs) {
  // The median of a log-normal distribution is the exponential of its first parameter, so passing
  // the logarithm of medianMs centres the times on medianMs.
  Histogram h(model::kServiceLowest, model::kServiceHighest, model::kServiceSignificantFigures);
  std::lognormal_distribution<double> dist(std::log(medianMs), layout.shape.histogramSpread);
  // A bin is reckoned as two entries, a skip and a count, so 30 entries means recording until 15
  // different bins are filled. The value range must offer that many bins for the loop to end; with
  // entries at 0 the histogram stays empty.
  while (static_cast<int>(h.Bins().size()) * 2 < entries) {
    h.RecordValues(std::min<int64_t>(static_cast<int64_t>(dist(rng)), 59000), 1 + static_cast<int64_t>(rng() % 20));
  }
  auto s = std::make_unique<model::HdrSnapshot>(model::HdrExport(h));
  Encode(*s, h, layout);
  return s;
}

// Keys whose value is an object keyed by names or numbers, not a record.
const std::set<std::string_view, std::less<>> kMapKeys = {
    "services",    "operations",     "downstream", "errors",      "Deprecations",         "vars", "errorTypes",
    "statusCodes", "process_groups", "ops",        "annotations", "ignored_transactions", "b",    "extensions",
};

// Members of newer or other daemons, unknown to every record here.
constexpr std::string_view kUnknownMembers[] = {
    R"("sampled":true)",
    R"("x_ratio":0.25)",
    R"("span_count":1234)",
    R"("labels":{"region":"eu-west-1","tier":"web"})",
    R"("tag_list":["php","fpm",null])",
    R"("agent_meta":{"build":{"version":"1.24.3","flags":[1,2,3]},"note":null})",
};

// Copies one value of `doc` (compact JSON) to `out`, reordering the members of
// records and adding unknown members to them as the layout asks. Maps keep
// their sorted keys, as every writer sorts them.
void Reshape(json::Reader& r, std::string_view doc, bool isMap, Layout& layout, std::string& out) {
  // The start offset is taken before anything is consumed, so a plain value can later be copied
  // from the source text by position.
  const char c = r.Peek();
  const size_t start = r.Offset();
  if (c == '{') {
    std::vector<std::string> members;
    r.ReadObject([&](std::string_view key) {
      std::string member;
      json::Writer w(member);
      w.String(key);
      member += ':';
      // Each member is built in its own string so that it can be moved as a whole. Map and record
      // levels alternate: "services" is a map, the entry "web" in it a record, and its
      // "operations" a map again. The !isMap test keeps an entry that happens to be named like a
      // map key a record.
      Reshape(r, doc, !isMap && kMapKeys.contains(key), layout, member);
      members.push_back(std::move(member));
      return true;
    });
    if (!isMap && members.size() > 1 && layout.Chance(layout.shape.reorderedRecords)) {
      const std::vector<std::string> declared = members;
      std::shuffle(members.begin(), members.end(), layout.rng);
      // A shuffle can return the original order, with two members half the time. Rotating by one
      // then guarantees a change, since the member names differ.
      if (members == declared) std::rotate(members.begin(), members.begin() + 1, members.end());
    }
    if (!isMap && layout.Chance(layout.shape.unknownMembers)) {
      // The extra position allows insertion at the end and keeps the modulus above zero for an
      // empty record. Three members give positions 0 to 3.
      const auto at = members.begin() + static_cast<ptrdiff_t>(layout.rng() % (members.size() + 1));
      members.insert(at, std::string(kUnknownMembers[layout.rng() % std::size(kUnknownMembers)]));
    }
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      out += members[i];
    }
    out += '}';
  } else if (c == '[' && start + 1 < doc.size() && doc[start + 1] == '{') {
    // Only arrays that begin with an object are walked, as their elements are records. The text is
    // compact, so the byte after the bracket already belongs to the first element; empty arrays
    // and lists of plain values are copied below.
    out += '[';
    bool first = true;
    r.ReadArray([&] {
      if (!first) out += ',';
      first = false;
      Reshape(r, doc, false, layout, out);
      return true;
    });
    out += ']';
  } else {
    // Skipping moves the reader past the value, and the bytes in between are copied unchanged, so
    // numbers and escapes keep their exact spelling.
    r.SkipValue();
    out.append(doc.substr(start, r.Offset() - start));
  }
}

// Each draw yields 16 zero-padded digits and the surplus is cut off: 12 digits use one draw, 22 or
// 32 use two.
std::string Hex(std::mt19937_64& rng, int digits) {
  std::string s;
  while (static_cast<int>(s.size()) < digits) s += fmt::format("{:016x}", rng());
  s.resize(static_cast<size_t>(digits));
  return s;
}

// ops must not be empty, because operations are picked modulo its size. A shape with errors or
// deprecations therefore needs at least one operation.
std::unique_ptr<model::AggregatedError> MakeError(std::mt19937_64& rng, const UploadShape& shape,
                                                  const std::vector<std::string>& ops, bool deprecation) {
  auto e = std::make_unique<model::AggregatedError>();
  e->Id = Hex(rng, 32);
  e->Occurances = 1 + static_cast<int64_t>(rng() % 40);
  e->Service = rng() % 2 ? "web" : "";
  auto& d = e->Error;
  d.Source = "php";
  d.File = fmt::format("/var/www/app/src/Controller/Controller{}.php", rng() % 80);
  d.Line = static_cast<int64_t>(rng() % 900);
  // Type holds text for deprecations and a number for errors, so both forms occur in the document.
  if (deprecation) {
    d.Type.v = std::string("E_DEPRECATED");
  } else {
    d.Type.v = static_cast<double>(rng() % 16);
  }
  d.Message = deprecation
                  ? "Creation of dynamic property App\\Entity\\User::$legacyId is deprecated"
                  : fmt::format("Uncaught RuntimeException: connection refused to db-{} (errno {})", rng() % 4, 111);
  d.Annotations = model::Object<std::string>{{"server.host", fmt::format("web{}", rng() % 6)}};
  d.RecordedAt = 1700000000 + static_cast<int64_t>(rng() % 60);
  d.Fingerprint = Hex(rng, 16);
  if (!deprecation) {
    d.Level = "error";
    d.Trace.emplace();
    for (int f = 0; f < shape.traceFrames; ++f) {
      model::ErrorTraceLine line;
      line.Function = fmt::format("App\\Service\\Handler{}->process", rng() % 50);
      line.Arguments = std::vector<std::string>{"Object(App\\Request)", fmt::format("{}", rng() % 1000)};
      line.File = fmt::format("/var/www/app/src/Service/Handler{}.php", rng() % 50);
      line.Line = static_cast<int64_t>(rng() % 500);
      line.Code = "$this->repository->findBy($criteria);";
      d.Trace->push_back(std::move(line));
    }
  }
  e->Operations.emplace();
  // Picks may repeat and then overwrite each other, so an error names one to three operations.
  for (int i = 0; i < 3; ++i) (*e->Operations)[ops[rng() % ops.size()]] = 1 + static_cast<int64_t>(rng() % 9);
  return e;
}

}  // namespace

// Sizes such as the number of services and operations keep their defaults, so the result stays
// comparable with the plain shape.
UploadShape VariedShape(uint64_t seed) {
  UploadShape s;
  s.seed = seed;
  s.reorderedRecords = 0.3;
  s.unknownMembers = 0.2;
  s.histogramEncoding = HistogramEncoding::kMixed;
  s.histogramSpread = 1.1;
  s.zeroGaps = true;
  return s;
}

Upload GenerateUpload(const UploadShape& shape) {
  std::mt19937_64 rng(shape.seed);
  // The second stream is derived from the same seed but starts from a different state, so one seed
  // fixes both content and layout without the two running in step.
  Layout layout{shape, std::mt19937_64(shape.seed ^ 0x9e3779b97f4a7c15)};
  model::AggregatedMeasurements agg;
  agg.Services.emplace();
  const char* names[] = {"__default", "web", "worker", "api", "cron"};
  std::vector<std::string> opNames;
  // Expects one to five services: the count is a divisor below, and names repeat after five, so a
  // sixth would replace the first in the map.
  for (int s = 0; s < shape.services; ++s) {
    auto svc = std::make_unique<model::AggregatedService>();
    svc->Id = fmt::format("{}-{}-4{}-8{}-{}", Hex(rng, 8), Hex(rng, 4), Hex(rng, 3), Hex(rng, 3), Hex(rng, 12));
    svc->ResponseSnapshot = Snapshot(rng, layout, shape.histogramEntries, 80);
    svc->Operations.emplace();
    svc->Downstream.emplace();
    svc->ErrorMap = model::Object<int64_t>{{"E_WARNING", 3}, {"E_NOTICE", 12}};
    svc->StatusCodes = std::map<int64_t, int64_t>{{200, 9000}, {302, 120}, {404, 40}, {500, 3}};
    svc->ObservationChanges = std::vector<model::ObservationChange>{{1, "web1", "php_version", "8.2.12"}};
    svc->PhpProcessGroups.emplace();
    svc->ErrorObservations = std::vector<std::string>{"db-timeout", "redis-refused"};
    svc->IgnoredTransactionsActivity = model::Object<bool>{{"GET /health", true}};
    // The first services take the remainder: 500 operations over 3 services give 167, 167 and 166.
    const int ops = shape.operations / shape.services + (s < shape.operations % shape.services ? 1 : 0);
    for (int o = 0; o < ops; ++o) {
      auto op = std::make_unique<model::AggregatedOperation>();
      // The trailing index keeps names unique within a service, so no operation replaces another.
      std::string name =
          fmt::format("{} /api/v{}/{}/{{id}}/items{}", rng() % 3 ? "GET" : "POST", 1 + rng() % 2, names[rng() % 5], o);
      op->Id = Hex(rng, 16);
      op->ResponseSnapshot = Snapshot(rng, layout, shape.histogramEntries, 20 + static_cast<double>(rng() % 400));
      op->Count = 1 + static_cast<int64_t>(rng() % 5000);
      op->Average = static_cast<int64_t>(rng() % 800);
      // Max, Impact and Percentile95 follow from the drawn figures and keep them consistent: an
      // average of 200 gives a maximum of 800 and a 95th percentile of 400.
      op->Max = op->Average * 4;
      op->Impact = op->Count * op->Average;
      op->Percentile95 = op->Average * 2;
      op->ErrorCount = static_cast<int64_t>(rng() % 5);
      // Derived, not drawn, so the rest of the document stays as it was.
      op->ResponseTimeTargetExceededCount = op->Count / 20;
      op->MemoryAvg = 2 * 1024 * 1024 + static_cast<int64_t>(rng() % 1000000);
      op->MemoryMax = op->MemoryAvg * 2;
      op->Downstream.emplace();
      // The port grows with d, giving mysql at 3306, redis at 3307 and search at 3308. From the
      // fourth on, the name stays "search" and only the port keeps the keys apart.
      for (int d = 0; d < shape.downstreamPerOperation; ++d) {
        auto ds = std::make_unique<model::AggregatedDownstream>();
        ds->Snapshot = Snapshot(rng, layout, shape.histogramEntries, 5 + static_cast<double>(rng() % 50));
        ds->Count = 1 + static_cast<int64_t>(rng() % 10000);
        (*op->Downstream)[fmt::format("{}.internal:{}",
                                      d == 0   ? "mysql"
                                      : d == 1 ? "redis"
                                               : "search",
                                      3306 + d)] = std::move(ds);
      }
      // A service counts the requests of its operations; merges and the
      // daemon simulator's totals rely on these being non-zero.
      svc->Count += op->Count;
      svc->ResponseTimeTargetExceededCount += op->ResponseTimeTargetExceededCount;
      // Copied before the next statement moves the name into the map.
      opNames.push_back(name);
      (*svc->Operations)[std::move(name)] = std::move(op);
    }
    (*agg.Services)[s == 0 ? std::string("__default") : names[s % 5]] = std::move(svc);
  }
  agg.Errors.emplace();
  for (int i = 0; i < shape.errors; ++i) {
    auto e = MakeError(rng, shape, opNames, false);
    std::string id = e->Id;
    (*agg.Errors)[id] = std::move(e);
  }
  agg.Deprecations.emplace();
  for (int i = 0; i < shape.deprecations; ++i) {
    auto e = MakeError(rng, shape, opNames, true);
    std::string id = e->Id;
    (*agg.Deprecations)[id] = std::move(e);
  }
  agg.Variables.emplace();
  for (int i = 0; i < shape.variables; ++i) (*agg.Variables)[fmt::format("var{}", i)] = Hex(rng, 12);

  Upload up;
  up.apiKey = "zq_A" + Hex(rng, 22) + Hex(rng, 6);
  // The outer object is written by hand around the codec's output. The writer appends to up.json,
  // so the opening brace has to be there first.
  up.json = "{";
  json::Writer w(up.json);
  w.String(up.apiKey);
  w.Char(':');
  json::Codec<model::AggregatedMeasurements>::Write(w, agg);
  w.Char('}');
  // With both shares at zero the text stays exactly as the codec wrote it.
  if (shape.reorderedRecords > 0 || shape.unknownMembers > 0) {
    json::Reader r(up.json);
    std::string reshaped;
    reshaped.reserve(up.json.size() + up.json.size() / 8);
    // The outermost object is keyed by the API key, so it is passed as a map and gets neither
    // reordered nor extended. The reader works on up.json, which may be replaced only once this
    // call is done.
    Reshape(r, up.json, true, layout, reshaped);
    up.json = std::move(reshaped);
  }
  // Compressed from the final text, so json and payload always describe the same document.
  up.payload = util::Base64Encode(util::GzipCompress(up.json));
  return up;
}

}  // namespace apm::bench
