/*
 * Sends measurements to the backend and keeps the configurations it answers with. Both submit
 * functions take the same path: encoded parts, metadata, multipart body, Send, and on success
 * updateConfigs with the answer. A failure along the way is logged and ends the submission without
 * a retry here. The configs map is shared between threads under configsMutex, with readers taking
 * a shared lock and updateConfigs an exclusive one.
 */
#include "proxy/backend.h"

#include <mutex>
#include <thread>

#include "apm/util/log.h"
#include "proxy/state.h"
#include "proxy/trace_batching.h"
#include "proxy/utils.h"

namespace proxy {

ConfigCache configs;
std::shared_mutex configsMutex;

// Null when the server is unknown. The caller gets shared ownership of a const record, so it can
// go on using it after the lock is released, even if updateConfigs replaces the entry meanwhile.
std::shared_ptr<const apm::records::ConfigResponse> cachedConfig(const std::string& server) {
  std::shared_lock lock(configsMutex);
  auto it = configs.find(server);
  return it == configs.end() ? nullptr : it->second;
}

// An answer that cannot be decoded, or is null, leaves the cache as it was; servers it does not
// mention keep their entries.
void updateConfigs(std::string_view body) {
  auto answer = apm::json::Decode<apm::records::ConfigAnswer>(body);
  if (!answer) {
    debugLog("failed to unmarshal response: {}\n", answer.error().message);
    return;
  }
  if (!*answer) return;
  for (auto& [server, record] : **answer) {
    if (!record) continue;
    // Overrides whatever interval the answer carried, and must happen before the record becomes
    // const and shared.
    record->SubmitInterval = kKnownServerSubmitInterval;
    auto stored = std::make_shared<const apm::records::ConfigResponse>(std::move(*record));
    // Locked per entry, after the record is built, so readers wait only for the insert. They may
    // see one server's new record before another's.
    std::unique_lock lock(configsMutex);
    configs.insert_or_assign(server, std::move(stored));
  }
}

std::unique_ptr<apm::model::AggregatedMeasurements> FreshAggregate() {
  return std::make_unique<apm::model::AggregatedMeasurements>(apm::model::NewAggregatedMeasurements());
}

apm::sender::PartMap serializeAggregates(AggregateMap& aggregates) {
  apm::sender::PartMap parts;
  for (auto& [key, aggregate] : aggregates) {
    if (!aggregate) aggregate = FreshAggregate();
    aggregate->ExportHistograms();
    // {key: aggregate}, written around the aggregate's own encoding so that
    // the aggregate is not moved or copied into a map for it.
    std::string out;
    if (auto s = apm::json::EncodeAppend(key, out); !s) {
      debugLog("failed to marshal aggregate: {}\n", s.error().message);
      continue;
    }
    // The encoded key brings its own quotes, so key abc gives {"abc": followed by the aggregate
    // and the closing brace. A failed encoding abandons only this part, and the others still go
    // out.
    std::string json = "{" + out + ":";
    if (auto s = apm::json::EncodeAppend(*aggregate, json); !s) {
      debugLog("failed to marshal aggregate: {}\n", s.error().message);
      continue;
    }
    json += '}';
    parts.emplace(key, std::move(json));
  }
  return parts;
}

namespace {

apm::sender::HeaderMap ContentTypeHeader(const apm::sender::MultipartBody& body) {
  return {{"Content-Type", body.contentType}};
}

}  // namespace

void submitAggregations(const std::string& environment, ServerMap servers, AggregateMap aggregates, int64_t delayMs) {
  RecoverPanic("submitAggregations", [&] {
    // Blocks the calling thread for the whole delay; zero or a negative delay sends at once.
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // Has to run while the aggregates still exist, since they are cleared below.
    if (conf.ResampleTraces) submitAggregatedTraces(environment, aggregates);
    apm::sender::PartMap parts = serializeAggregates(aggregates);
    // Counted before the clear, and includes aggregates that could not be encoded.
    const size_t entries = aggregates.size();
    aggregates.clear();  // the encoded parts are all that is sent; free the rest now
    std::vector<std::string> apps;
    apps.reserve(parts.size());
    // Taken from the parts rather than the aggregates, so the metadata lists only applications
    // whose data is really in the body.
    for (const auto& [key, part] : parts) apps.push_back(key);
    Metadata md = newMetadata(environment, servers, apps);
    auto mdJson = apm::json::Encode(md);
    if (!mdJson) {
      debugLog("failed to marshal metadata for monitoring data: {}\n", mdJson.error().message);
      return;
    }
    apm::sender::MultipartBody body = sender->GenerateMultipartBody(*mdJson, parts, true);
    parts.clear();
    auto answer = sender->Send(body.body, kSubmissionPath, ContentTypeHeader(body));
    if (!answer) {
      apm::util::StdLog().Printf(
          "failed to send monitoring data with {} entries to quorvane backend due to error: {}\n", entries,
          answer.error().Text());
      return;
    }
    // Set only once a submission that carried the certificate has gone through; a failed send
    // returns earlier and leaves the flag alone.
    if (!md.Certificate.empty()) sentCert.store(true);
    updateConfigs(*answer);
  });
}

void submitNewServerWithMeasurements(const std::string& apiKey, const std::string& data, ServerRecord metadata) {
  RecoverPanic("submitNewServerWithMeasurements", [&] {
    apm::sender::PartMap parts{{apiKey, data}};
    // The record is shared with the upload's other tasks and read only.
    const apm::records::AggregatedMeasurementsMap empty;
    // With null metadata the submission still goes out, with the environment and server name of an
    // empty record.
    const auto& record = metadata ? *metadata : empty;
    std::string environment = record.Environment;
    ServerMap servers;
    // `record` refers to the object, not to the pointer being moved, so it stays valid: the map
    // now keeps that object alive.
    servers.emplace(record.Server, std::move(metadata));
    Metadata md = newMetadata(environment, servers, {apiKey});
    auto mdJson = apm::json::Encode(md);
    if (!mdJson) {
      debugLog("failed to marshal metadata: {}\n", mdJson.error().message);
      return;
    }
    apm::sender::MultipartBody body = sender->GenerateMultipartBody(*mdJson, parts, false);
    auto answer = sender->Send(body.body, kSubmissionPath, ContentTypeHeader(body));
    if (!answer) {
      debugLog("failed to send performance data for new server: {}\n", answer.error().Text());
      return;
    }
    if (!md.Certificate.empty()) sentCert.store(true);
    updateConfigs(*answer);
  });
}

}  // namespace proxy
