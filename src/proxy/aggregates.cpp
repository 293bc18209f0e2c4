#include "proxy/aggregates.h"

#include "apm/json/json.h"
#include "proxy/debug_log.h"

namespace proxy {

std::unique_ptr<apm::model::AggregatedMeasurements> FreshAggregate() {
  return std::make_unique<apm::model::AggregatedMeasurements>(apm::model::NewAggregatedMeasurements());
}

apm::multipart::PartMap serializeAggregates(AggregateMap& aggregates) {
  apm::multipart::PartMap parts;
  for (auto& [key, aggregate] : aggregates) {
    if (!aggregate) aggregate = FreshAggregate();
    aggregate->ExportHistograms();
    // {key: aggregate}, written around the aggregate's own encoding so that
    // the aggregate is not moved or copied into a map for it.
    std::string out;
    if (auto s = apm::json::EncodeAppend(key, out); !s) {
      limitedDebugLog("failed to marshal aggregate: {}\n", s.error().message);
      continue;
    }
    std::string json = "{" + out + ":";
    if (auto s = apm::json::EncodeAppend(*aggregate, json); !s) {
      limitedDebugLog("failed to marshal aggregate: {}\n", s.error().message);
      continue;
    }
    json += '}';
    parts.emplace(key, std::move(json));
  }
  return parts;
}

}  // namespace proxy
