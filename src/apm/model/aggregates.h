// The aggregated measurements of one application in one environment: what
// daemons upload every minute and what the proxy submits after folding the
// uploads of all servers together.
// The records, how they merge, and the aggregates the proxy makes itself.

#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apm/json/json.h"
#include "apm/model/hdr.h"
#include "apm/records/server_metadata.h"
#include "apm/records/traces.h"

namespace apm::model {

// JSON objects keyed by text. std::map with the default comparator is written
// in key order without a sort.
template <class V>
using Object = std::map<std::string, V>;

struct ErrorTraceLine {
  std::string Function;
  std::optional<std::vector<std::string>> Arguments;
  std::string File;
  int64_t Line = 0;
  std::string Code;
  std::unique_ptr<records::PreviousExceptionInfo> PreviousException;
};

struct ErrorData {
  std::string Source;
  std::string File;
  int64_t Line = 0;
  std::string Code;
  json::Value Type;  // free type, written back as read
  std::optional<std::vector<ErrorTraceLine>> Trace;
  std::string Message;
  std::optional<Object<std::string>> Annotations;
  std::string Fingerprint;
  std::string Level;
  int64_t TransmissionDelay = 0;
  int64_t RecordedAt = 0;
};

// One error or deprecation, keyed by its id in the aggregate.
struct AggregatedError {
  std::string Id;
  ErrorData Error;
  std::optional<Object<int64_t>> Operations;  // occurrences per operation
  int64_t Occurances = 0;
  std::string Service;

  AggregatedError& Merge(const AggregatedError& incoming);
};

struct ObservationChange {
  int64_t State = 0;
  std::string ServerName;
  std::string Type;
  std::string Value;
};

struct AggregatedDownstream {
  std::unique_ptr<HdrSnapshot> Snapshot;
  int64_t Count = 0;
  int64_t Dropped = 0;
  std::optional<Histogram> histogram;  // live form of Snapshot, in memory only

  // An incoming record without a live histogram changes nothing.
  AggregatedDownstream& Merge(AggregatedDownstream* incoming);
  // The snapshot, if any, becomes the live histogram and is released.
  std::expected<void, std::string> ImportHistogram();
};

struct PhpProcessGroupInfo {
  std::unique_ptr<records::PhpProcessGroup> ProcessGroup;
  records::PhpinfoPayload PhpInfo;
  uint32_t Requests = 0;
};

using DownstreamMap = Object<std::unique_ptr<AggregatedDownstream>>;

struct AggregatedOperation {
  std::string Id;
  std::unique_ptr<HdrSnapshot> ResponseSnapshot;
  int64_t Count = 0;
  int64_t PageCacheHits = 0;
  int64_t PageCacheMisses = 0;
  int64_t Crawlers = 0;
  int64_t Dropped = 0;
  int64_t Average = 0;
  int64_t Max = 0;
  int64_t Impact = 0;
  int64_t Percentile95 = 0;
  int64_t ErrorCount = 0;
  int64_t ResponseTimeTargetExceededCount = 0;
  int64_t MemoryAvg = 0;
  int64_t MemoryMax = 0;
  std::optional<DownstreamMap> Downstream;
  std::optional<Histogram> responseHistogram;

  // Takes over the incoming downstream records that are new here.
  AggregatedOperation& Merge(AggregatedOperation& incoming);
  // The snapshot, if any, becomes the live histogram and is released.
  std::expected<void, std::string> ImportHistogram();
};

struct AggregatedService {
  std::string Id;
  std::optional<Object<std::unique_ptr<AggregatedOperation>>> Operations;
  std::unique_ptr<HdrSnapshot> ResponseSnapshot;
  int64_t Count = 0;
  int64_t PageCacheHits = 0;
  int64_t PageCacheMisses = 0;
  int64_t Crawlers = 0;
  int64_t Dropped = 0;
  int64_t ErrorCount = 0;
  int64_t ResponseTimeTargetExceededCount = 0;
  std::optional<Object<int64_t>> ErrorMap;
  std::optional<std::map<int64_t, int64_t>> StatusCodes;
  std::optional<Histogram> responseHistogram;
  std::optional<DownstreamMap> Downstream;
  std::optional<std::vector<ObservationChange>> ObservationChanges;
  std::optional<Object<PhpProcessGroupInfo>> PhpProcessGroups;
  std::unique_ptr<PhpProcessGroupInfo> PrimaryProcessGroup;
  std::optional<std::vector<std::string>> ErrorObservations;
  std::optional<Object<bool>> IgnoredTransactionsActivity;

  // Takes over the incoming operation and downstream records that are new here.
  // Every counter and per-key count ("errorTypes", "statusCodes") adds up; a
  // process group that both sides know adds its requests and keeps the first
  // description given; "process_group" is the first non-empty one.
  AggregatedService& Merge(AggregatedService& incoming);
  // The snapshot, if any, becomes the live histogram and is released.
  std::expected<void, std::string> ImportHistogram();
};

using ErrorMapOf = Object<std::unique_ptr<AggregatedError>>;

// A trace kept until the minute's submission: its JSON as the backend will
// receive it, written once when the trace arrives (a decoded trace holds
// about four times its JSON size), and its server, which picks its batch size.
struct HeldTrace {
  std::string json;
  std::string server;
  friend bool operator==(const HeldTrace&, const HeldTrace&) = default;
};

struct AggregatedMeasurements {
  std::optional<Object<std::unique_ptr<AggregatedService>>> Services;
  std::optional<ErrorMapOf> Errors;
  std::optional<Object<std::string>> Variables;
  std::optional<ErrorMapOf> Deprecations;
  // Traces received for this application and environment; merges leave it alone.
  std::vector<HeldTrace> traces;

  // Folds an upload into this aggregate. Records that only the incoming side
  // has are moved over, so `incoming` must not be used afterwards.
  AggregatedMeasurements& Merge(AggregatedMeasurements& incoming);

  // On a freshly decoded upload: drops null records and turns every snapshot
  // into a live histogram. The first invalid snapshot is logged and returned;
  // the aggregate is then only fit to be dropped. Imported snapshots are
  // released (ExportHistograms rewrites them anyway), so an aggregate holds
  // each histogram once.
  std::expected<void, std::string> ImportHistograms();

  // Before encoding: every live histogram, at any level, replaces its
  // record's snapshot.
  void ExportHistograms();
};

// A service with a fresh random id, empty objects, and an empty live histogram
// of the proxy's own layout (1..60000, 2 significant figures).
std::unique_ptr<AggregatedService> NewAggregatedService();

// An aggregate with empty "errors", "vars" and "Deprecations" and one service,
// "__default".
AggregatedMeasurements NewAggregatedMeasurements();

// Histogram parameters of the services the proxy creates itself.
inline constexpr int64_t kServiceLowest = 1;
inline constexpr int64_t kServiceHighest = 60000;
inline constexpr int64_t kServiceSignificantFigures = 2;

}  // namespace apm::model
