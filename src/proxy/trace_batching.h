// Resampled traces leave with the minute's submission: regrouped into batches
// of the size each application's configuration asks for, one multipart
// request a batch.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "apm/json/json.h"
#include "apm/multipart/form_body.h"
#include "apm/sender/sender.h"
#include "proxy/aggregates.h"
#include "proxy/config_cache.h"

namespace proxy {

inline constexpr const char* kTracesPath = "/api/profile/create/multipart";
inline constexpr int64_t minTraceBatchSize = 5;
inline constexpr int64_t kDefaultTraceBatchSize = 25;
// Each answer of 413 shrinks every batch by this much, up to kMaxTraceBatchSizeAdjustment.
inline constexpr int64_t kTraceBatchSizeStep = 5;
inline constexpr int64_t kMaxTraceBatchSizeAdjustment = 15;

class Instance;

struct TraceBatchApplication {
  std::string ApiKey;
};
constexpr auto DescribeJson(apm::json::Tag<TraceBatchApplication>) {
  return apm::json::Record(apm::json::Member(&TraceBatchApplication::ApiKey, "apiKey"));
}

// The "metadata" field of a batch: one "apps" entry per application part.
struct TraceBatchMetadata {
  std::vector<TraceBatchApplication> Applications;
  std::string Environment;
};
constexpr auto DescribeJson(apm::json::Tag<TraceBatchMetadata>) {
  using apm::json::Member;
  return apm::json::Record(Member(&TraceBatchMetadata::Applications, "apps"),
                           Member(&TraceBatchMetadata::Environment, "env"));
}

// The batch size a server's configuration gives an application: its
// "traces_batch", or kDefaultTraceBatchSize without a cached entry.
int64_t getTraceBatchSizeForApplication(const ConfigCache& configs, const std::string& server,
                                        const std::string& apiKey);

// Appends a trace to an application's list in the form it is held until the
// minute's submission. False (with the debug line) when it cannot be encoded;
// then nothing is appended.
bool holdTrace(const std::string& apiKey, const apm::records::Profile& trace, std::vector<apm::model::HeldTrace>& out);

// Posts one batch: the metadata, then each application's JSON list of traces
// gzip-compressed and Base64-encoded.
std::expected<void, apm::sender::Error> submitMultipartTraces(apm::sender::Sender& sender,
                                                              const TraceBatchMetadata& metadata,
                                                              const apm::multipart::PartMap& parts);

// Sends every trace of the aggregates in batches. A batch whose request fails
// is dropped and the next one starts fresh, so no request ever holds an
// application twice or more than its batch size. Reads only the trace lists.
// `proxy.traceBatchSizeAdjustment` grows by kTraceBatchSizeStep at each 413.
void submitAggregatedTraces(Instance& proxy, const std::string& environment, const AggregateMap& aggregates);

}  // namespace proxy
