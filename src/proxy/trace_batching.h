// Resampled traces leave with the minute's submission: regrouped into batches
// of the size each application's configuration asks for, one multipart
// request a batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "apm/json/json.h"
#include "apm/sender/sender.h"
#include "proxy/backend.h"

namespace proxy {

inline constexpr const char* kTracesPath = "/api/profile/create/multipart";
inline constexpr int64_t minTraceBatchSize = 5;
inline constexpr int64_t kDefaultTraceBatchSize = 25;
// Each answer of 413 shrinks every batch by this much, up to kMaxTraceBatchSizeAdjustment.
inline constexpr int64_t kTraceBatchSizeStep = 5;
inline constexpr int64_t kMaxTraceBatchSizeAdjustment = 15;

// Subtracted from every configured batch size; only ever grows, for the life
// of the process.
extern std::atomic<int64_t> traceBatchSizeAdjustment;

struct TraceMetadataApplication {
  std::string ApiKey;
};
constexpr auto DescribeJson(apm::json::Tag<TraceMetadataApplication>) {
  return apm::json::Record(apm::json::Member(&TraceMetadataApplication::ApiKey, "apiKey"));
}

// The "metadata" field of a batch: one "apps" entry per application part.
struct TraceMetadata {
  std::vector<TraceMetadataApplication> Applications;
  std::string Environment;
};
constexpr auto DescribeJson(apm::json::Tag<TraceMetadata>) {
  using apm::json::Member;
  return apm::json::Record(Member(&TraceMetadata::Applications, "apps"), Member(&TraceMetadata::Environment, "env"));
}

// The batch size a server's configuration gives an application: its
// "traces_batch", or kDefaultTraceBatchSize without a cached entry.
int64_t getTraceBatchSizeForApplication(const std::string& server, const std::string& apiKey);

// Appends a trace to an application's list in the form it is held until the
// minute's submission. False (with the debug line) when it cannot be encoded;
// then nothing is appended.
bool holdTrace(const std::string& apiKey, const apm::records::Profile& trace, std::vector<apm::model::HeldTrace>& out);

// Posts one batch: the metadata, then each application's JSON list of traces
// gzip-compressed and Base64-encoded.
std::expected<void, apm::sender::Error> submitMultipartTraces(const TraceMetadata& metadata,
                                                              const apm::sender::PartMap& parts);

// Sends every trace of the aggregates in batches. A batch whose request fails
// is dropped and the next one starts fresh, so no request ever holds an
// application twice or more than its batch size. Reads only the trace lists.
void submitAggregatedTraces(const std::string& environment, const AggregateMap& aggregates);

}  // namespace proxy
