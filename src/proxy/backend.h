// What goes to the backend's "/api/performance/proxy" and what comes back:
// the minute submissions, the forwarding of a new server's first upload, and
// the cache of configuration answers the daemons are answered from.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "apm/model/model.h"
#include "apm/records/config.h"
#include "apm/sender/sender.h"
#include "proxy/metadata.h"

namespace proxy {

inline constexpr const char* kSubmissionPath = "/api/performance/proxy";
// Daemons are told to upload once a minute once the backend knows them.
inline constexpr int64_t kKnownServerSubmitInterval = 60;

// Server name to the configuration the backend last returned for it. A stored
// record is never changed, only replaced, so a reader may keep using it after
// releasing the lock. Guarded by configsMutex.
using ConfigCache = std::unordered_map<std::string, std::shared_ptr<const apm::records::ConfigResponse>>;
extern ConfigCache configs;
extern std::shared_mutex configsMutex;

// The cached configuration of a server, or null.
std::shared_ptr<const apm::records::ConfigResponse> cachedConfig(const std::string& server);

// Stores every configuration of a backend answer (server name to record),
// each with "submit_interval" 60. An answer that does not decode changes nothing.
void updateConfigs(std::string_view body);

// API key to that application's aggregate. The aggregate may be null: it then
// stands for a fresh, empty one.
using AggregateMap = std::map<std::string, std::unique_ptr<apm::model::AggregatedMeasurements>>;

// The aggregate an application-environment starts each minute with.
std::unique_ptr<apm::model::AggregatedMeasurements> FreshAggregate();

// API key to the JSON of {key: aggregate}, histograms exported first. An
// aggregate that cannot be encoded is left out.
apm::sender::PartMap serializeAggregates(AggregateMap& aggregates);

// One environment's minute: waits delayMs, then posts the aggregates with the
// metadata of the servers that uploaded, and caches the answer.
void submitAggregations(const std::string& environment, ServerMap servers, AggregateMap aggregates, int64_t delayMs);

// A server's upload while the backend does not know it yet: forwarded at once
// and unaggregated, the daemon's text unchanged, so its configuration arrives.
// The server's record is the upload's own, shared and never changed.
void submitNewServerWithMeasurements(const std::string& apiKey, const std::string& data, ServerRecord metadata);

}  // namespace proxy
