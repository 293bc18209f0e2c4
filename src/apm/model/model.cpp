#include "apm/model/model.h"

#include <string>
#include <vector>

#include <uuid/uuid.h>

#include "apm/util/log.h"

namespace apm::model {
namespace {

enum class Level { kService, kOperation, kDownstream };

// On success the snapshot is released: ExportHistograms rewrites the snapshot
// of every record with a live histogram before anything is encoded, so it
// would be dead weight in the aggregate.
std::expected<void, std::string> ImportInto(std::unique_ptr<HdrSnapshot>& snapshot, std::optional<Histogram>& live,
                                            Level level) {
  if (!snapshot) return {};
  auto h = snapshot->Import();
  if (!h) {
    switch (level) {
      case Level::kService:
        util::StdLog().LimitedPrintf("Failed to import histogram from serialized snapshot: {}\n", h.error());
        break;
      case Level::kOperation:
        util::StdLog().LimitedPrintf("Failed to import histogram from serialized operation: {}\n", h.error());
        break;
      case Level::kDownstream:
        util::StdLog().LimitedPrintf("Failed to import histogram from serialized downstream: {}\n", h.error());
        break;
    }
    return std::unexpected(std::move(h.error()));
  }
  live = std::move(*h);
  snapshot.reset();
  return {};
}

// Calls f on each record of the map, removing null entries on the way; the
// first error ends the walk.
template <class V, class F>
std::expected<void, std::string> EachRecord(std::optional<Object<std::unique_ptr<V>>>& m, F f) {
  if (!m) return {};
  for (auto it = m->begin(); it != m->end();) {
    if (!it->second) {
      it = m->erase(it);
      continue;
    }
    if (auto r = f(*it->second); !r) return r;
    ++it;
  }
  return {};
}

void ExportInto(std::unique_ptr<HdrSnapshot>& snapshot, const std::optional<Histogram>& live) {
  if (!live) return;
  if (snapshot) {
    HdrExportInto(*live, *snapshot);
  } else {
    snapshot = std::make_unique<HdrSnapshot>(HdrExport(*live));
  }
}

std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace

bool CountListCodec::Read(json::Reader& r, std::vector<int64_t>& v) {
  v.clear();
  if (r.TryNull()) return true;
  // A list that has room already (the reused snapshot of DecodeUploadForMerge)
  // is read into directly.
  if (v.capacity() != 0) return r.ReadIntegerList(v);
  thread_local std::vector<int64_t> scratch;
  const bool ok = r.ReadIntegerList(scratch) && r.Charge(scratch.size() * sizeof(int64_t));
  if (ok) v.assign(scratch.begin(), scratch.end());
  // Keep the buffer from holding on to one huge list for the thread's life.
  if (scratch.capacity() > (size_t{1} << 16)) std::vector<int64_t>().swap(scratch);
  return ok;
}

void CountListCodec::Write(json::Writer& w, const std::vector<int64_t>& v) {
  std::string& out = w.out();
  const size_t start = out.size();
  // Room for every number and its comma; the callback ignores its size
  // argument: libstdc++ 12 may pass the capacity there instead.
  out.resize_and_overwrite(start + 2 + v.size() * (json::Writer::kIntegerRoom + 1), [&](char* buf, size_t) {
    char* p = buf + start;
    *p++ = '[';
    for (size_t i = 0; i < v.size(); ++i) {
      p = json::Writer::PutInteger(p, v[i]);
      *p++ = ',';
    }
    if (!v.empty()) --p;  // the last comma
    *p++ = ']';
    return static_cast<size_t>(p - buf);
  });
}

std::expected<void, std::string> AggregatedDownstream::ImportHistogram() {
  return ImportInto(Snapshot, histogram, Level::kDownstream);
}

std::expected<void, std::string> AggregatedOperation::ImportHistogram() {
  return ImportInto(ResponseSnapshot, responseHistogram, Level::kOperation);
}

std::expected<void, std::string> AggregatedService::ImportHistogram() {
  return ImportInto(ResponseSnapshot, responseHistogram, Level::kService);
}

std::expected<void, std::string> AggregatedMeasurements::ImportHistograms() {
  // One walk over the records: nulls are removed from a map just before its
  // records are imported. After an error the walk stops there, and the
  // aggregate is only fit to be dropped.
  const auto downstream = [](AggregatedDownstream& ds) { return ds.ImportHistogram(); };
  return EachRecord(Services, [&](AggregatedService& service) -> std::expected<void, std::string> {
    if (auto r = service.ImportHistogram(); !r) return r;
    auto ops = EachRecord(service.Operations, [&](AggregatedOperation& op) -> std::expected<void, std::string> {
      if (auto r = op.ImportHistogram(); !r) return r;
      return EachRecord(op.Downstream, downstream);
    });
    if (!ops) return ops;
    return EachRecord(service.Downstream, downstream);
  });
}

void AggregatedMeasurements::ExportHistograms() {
  if (!Services) return;
  for (auto& [name, service] : *Services) {
    if (!service) continue;
    ExportInto(service->ResponseSnapshot, service->responseHistogram);
    if (service->Operations) {
      for (auto& [opName, op] : *service->Operations) {
        if (!op) continue;
        // Downstream targets are refreshed whether or not their operation
        // has a histogram: their counts are merged either way, and a stale
        // snapshot would contradict them.
        ExportInto(op->ResponseSnapshot, op->responseHistogram);
        if (op->Downstream) {
          for (auto& [target, ds] : *op->Downstream) {
            if (ds) ExportInto(ds->Snapshot, ds->histogram);
          }
        }
      }
    }
    if (service->Downstream) {
      for (auto& [target, ds] : *service->Downstream) {
        if (ds) ExportInto(ds->Snapshot, ds->histogram);
      }
    }
  }
}

std::unique_ptr<AggregatedService> NewAggregatedService() {
  auto s = std::make_unique<AggregatedService>();
  s->Id = NewUuid();
  s->Operations.emplace();
  s->ErrorMap.emplace();
  s->StatusCodes.emplace();
  s->Downstream.emplace();
  s->PhpProcessGroups.emplace();
  s->IgnoredTransactionsActivity.emplace();
  s->responseHistogram.emplace(kServiceLowest, kServiceHighest, kServiceSignificantFigures);
  return s;
}

AggregatedMeasurements NewAggregatedMeasurements() {
  AggregatedMeasurements m;
  m.Services.emplace();
  m.Services->emplace("__default", NewAggregatedService());
  m.Errors.emplace();
  m.Variables.emplace();
  m.Deprecations.emplace();
  return m;
}

}  // namespace apm::model
