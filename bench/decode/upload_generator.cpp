#include "upload_generator.h"

#include <random>

#include <fmt/format.h>

#include "apm/model/model.h"
#include "apm/util/codec.h"

namespace apm::bench {
namespace {

using model::Histogram;

// Response times in milliseconds: log-normal, like real request latencies,
// recorded until the run-length export has about `entries` entries.
std::unique_ptr<model::HdrSnapshot> Snapshot(std::mt19937_64& rng, int entries, double medianMs) {
  Histogram h(model::kServiceLowest, model::kServiceHighest, model::kServiceSignificantFigures);
  std::lognormal_distribution<double> dist(std::log(medianMs), 0.9);
  while (static_cast<int>(h.Bins().size()) * 2 < entries) {
    h.RecordValues(std::min<int64_t>(static_cast<int64_t>(dist(rng)), 59000), 1 + static_cast<int64_t>(rng() % 20));
  }
  return std::make_unique<model::HdrSnapshot>(model::HdrExport(h));
}

std::string Hex(std::mt19937_64& rng, int digits) {
  std::string s;
  while (static_cast<int>(s.size()) < digits) s += fmt::format("{:016x}", rng());
  s.resize(static_cast<size_t>(digits));
  return s;
}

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
  if (deprecation) {
    d.Type.v = std::string("E_DEPRECATED");
  } else {
    d.Type.v = static_cast<double>(rng() % 16);
  }
  d.Message = deprecation ? "Creation of dynamic property App\\Entity\\User::$legacyId is deprecated"
                          : fmt::format("Uncaught RuntimeException: connection refused to db-{} (errno {})",
                                        rng() % 4, 111);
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
  for (int i = 0; i < 3; ++i) (*e->Operations)[ops[rng() % ops.size()]] = 1 + static_cast<int64_t>(rng() % 9);
  return e;
}

}  // namespace

Upload GenerateUpload(const UploadShape& shape) {
  std::mt19937_64 rng(shape.seed);
  model::AggregatedMeasurements agg;
  agg.Services.emplace();
  const char* names[] = {"__default", "web", "worker", "api", "cron"};
  std::vector<std::string> opNames;
  for (int s = 0; s < shape.services; ++s) {
    auto svc = std::make_unique<model::AggregatedService>();
    svc->Id = fmt::format("{}-{}-4{}-8{}-{}", Hex(rng, 8), Hex(rng, 4), Hex(rng, 3), Hex(rng, 3), Hex(rng, 12));
    svc->ResponseSnapshot = Snapshot(rng, shape.histogramEntries, 80);
    svc->Operations.emplace();
    svc->Downstream.emplace();
    svc->ErrorMap = model::Object<int64_t>{{"E_WARNING", 3}, {"E_NOTICE", 12}};
    svc->StatusCodes = std::map<int64_t, int64_t>{{200, 9000}, {302, 120}, {404, 40}, {500, 3}};
    svc->ObservationChanges = std::vector<model::ObservationChange>{{1, "web1", "php_version", "8.2.12"}};
    svc->PhpProcessGroups.emplace();
    svc->ErrorObservations = std::vector<std::string>{"db-timeout", "redis-refused"};
    svc->IgnoredTransactionsActivity = model::Object<bool>{{"GET /health", true}};
    const int ops = shape.operations / shape.services + (s < shape.operations % shape.services ? 1 : 0);
    for (int o = 0; o < ops; ++o) {
      auto op = std::make_unique<model::AggregatedOperation>();
      std::string name = fmt::format("{} /api/v{}/{}/{{id}}/items{}", rng() % 3 ? "GET" : "POST", 1 + rng() % 2,
                                     names[rng() % 5], o);
      op->Id = Hex(rng, 16);
      op->ResponseSnapshot = Snapshot(rng, shape.histogramEntries, 20 + static_cast<double>(rng() % 400));
      op->Count = 1 + static_cast<int64_t>(rng() % 5000);
      op->Average = static_cast<int64_t>(rng() % 800);
      op->Max = op->Average * 4;
      op->Impact = op->Count * op->Average;
      op->Percentile95 = op->Average * 2;
      op->ErrorCount = static_cast<int64_t>(rng() % 5);
      // Derived, not drawn, so the rest of the document stays as it was.
      op->ResponseTimeTargetExceededCount = op->Count / 20;
      op->MemoryAvg = 2 * 1024 * 1024 + static_cast<int64_t>(rng() % 1000000);
      op->MemoryMax = op->MemoryAvg * 2;
      op->Downstream.emplace();
      for (int d = 0; d < shape.downstreamPerOperation; ++d) {
        auto ds = std::make_unique<model::AggregatedDownstream>();
        ds->Snapshot = Snapshot(rng, shape.histogramEntries, 5 + static_cast<double>(rng() % 50));
        ds->Count = 1 + static_cast<int64_t>(rng() % 10000);
        (*op->Downstream)[fmt::format("{}.internal:{}", d == 0 ? "mysql" : d == 1 ? "redis" : "search",
                                      3306 + d)] = std::move(ds);
      }
      // A service counts the requests of its operations; merges and the
      // daemon simulator's totals rely on these being non-zero.
      svc->Count += op->Count;
      svc->ResponseTimeTargetExceededCount += op->ResponseTimeTargetExceededCount;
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
  up.json = "{";
  json::Writer w(up.json);
  w.String(up.apiKey);
  w.Char(':');
  json::Codec<model::AggregatedMeasurements>::Write(w, agg);
  w.Char('}');
  up.payload = util::Base64Encode(util::GzipCompress(up.json));
  return up;
}

}  // namespace apm::bench
