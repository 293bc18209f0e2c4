// The aggregated measurements of one application in one environment: what
// daemons upload every minute and what the proxy submits after folding the
// uploads of all servers together.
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

// JSON descriptions: member order and keys are the wire form.

// Histogram count lists are most of the numbers of an upload and of a
// submission. They are read through one reused buffer and copied at their
// final size (growing each vector element by element costs several
// allocations per histogram), and written with one resize of the output.
struct CountListCodec {
  static bool Read(json::Reader& r, std::vector<int64_t>& v);
  static void Write(json::Writer& w, const std::vector<int64_t>& v);
  static bool IsEmpty(const std::vector<int64_t>& v) { return v.empty(); }
};

// Sparse counts: a map, except while DecodeUploadForMerge reads, when they go
// to a list the thread reuses (a map node per count costs more than the rest
// of the snapshot).
struct BucketsCodec {
  using Map = std::map<int64_t, int64_t>;
  static bool Read(json::Reader& r, Map& m);
  static void Write(json::Writer& w, const Map& m) { json::Codec<Map>::Write(w, m); }
  static bool IsEmpty(const Map& m) { return m.empty(); }
};

constexpr auto DescribeJson(json::Tag<HdrSnapshot>) {
  using T = HdrSnapshot;
  using namespace json;
  return Record(Member(&T::LowestTrackableValue, "ltv"), Member(&T::HighestTrackableValue, "htv"),
                Member(&T::SignificantFigures, "sf"), Member<CountListCodec>(&T::Counts, "c", kOmitEmpty),
                Member(&T::Skipped, "sk", kOmitEmpty), Member<BucketsCodec>(&T::Buckets, "b", kOmitEmpty),
                Member<CountListCodec>(&T::Values, "v", kOmitEmpty));
}

// The "histogram" member of a record that holds a live histogram beside its
// snapshot. Read as the snapshot, except while an upload is decoded for
// merging (DecodeUploadForMerge): then a valid snapshot is imported as it is
// read, straight into the live histogram, and not kept.
bool ReadHistogramMember(json::Reader& r, std::unique_ptr<HdrSnapshot>& snapshot, std::optional<Histogram>& live);

template <class T, std::unique_ptr<HdrSnapshot> T::*Snapshot, std::optional<Histogram> T::*Live>
struct HistogramMemberCodec {
  static bool Read(json::Reader& r, T& rec) { return ReadHistogramMember(r, rec.*Snapshot, rec.*Live); }
  static void Write(json::Writer& w, const T& rec) {
    json::Codec<std::unique_ptr<HdrSnapshot>>::Write(w, rec.*Snapshot);
  }
  static bool IsEmpty(const T&) { return false; }
};

constexpr auto DescribeJson(json::Tag<ErrorTraceLine>) {
  using T = ErrorTraceLine;
  using namespace json;
  return Record(Member(&T::Function, "function"), Member(&T::Arguments, "arguments"), Member(&T::File, "file"),
                Member(&T::Line, "line"), Member(&T::Code, "code"),
                Member(&T::PreviousException, "previousException", kOmitEmpty));
}

constexpr auto DescribeJson(json::Tag<ErrorData>) {
  using T = ErrorData;
  using namespace json;
  return Record(Member(&T::Source, "source"), Member(&T::File, "file"), Member(&T::Line, "line"),
                Member(&T::Code, "code"), Member(&T::Type, "type"), Member(&T::Trace, "trace"),
                Member(&T::Message, "message"), Member(&T::Annotations, "annotations"),
                Member(&T::Fingerprint, "fingerprint", kOmitEmpty), Member(&T::Level, "level", kOmitEmpty),
                Member(&T::TransmissionDelay, "delay", kOmitEmpty), Member(&T::RecordedAt, "RecordedAt"));
}

constexpr auto DescribeJson(json::Tag<AggregatedError>) {
  using T = AggregatedError;
  using namespace json;
  return Record(Member(&T::Id, "id"), Member(&T::Error, "error"), Member(&T::Operations, "ops"),
                Member(&T::Occurances, "num"), Member(&T::Service, "service", kOmitEmpty));
}

constexpr auto DescribeJson(json::Tag<ObservationChange>) {
  using T = ObservationChange;
  using namespace json;
  return Record(Member(&T::State, "state"), Member(&T::ServerName, "origin"), Member(&T::Type, "type"),
                Member(&T::Value, "value", kOmitEmpty));
}

constexpr auto DescribeJson(json::Tag<PhpProcessGroupInfo>) {
  using T = PhpProcessGroupInfo;
  using namespace json;
  return Record(Member(&T::ProcessGroup, "process_group"), Member(&T::PhpInfo, "phpinfo"),
                Member(&T::Requests, "requests"));
}

constexpr auto DescribeJson(json::Tag<AggregatedDownstream>) {
  using T = AggregatedDownstream;
  using namespace json;
  return Record(RecordMember<HistogramMemberCodec<T, &T::Snapshot, &T::histogram>, T>("histogram"),
                Member(&T::Count, "requests"), Member(&T::Dropped, "dropped", kOmitEmpty),
                NotTransmitted(&T::histogram));
}

constexpr auto DescribeJson(json::Tag<AggregatedOperation>) {
  using T = AggregatedOperation;
  using namespace json;
  return Record(
      Member(&T::Id, "id"),
      RecordMember<HistogramMemberCodec<T, &T::ResponseSnapshot, &T::responseHistogram>, T>("histogram"),
      Member(&T::Count, "requests"), Member(&T::PageCacheHits, "pageCacheHits", kOmitEmpty),
      Member(&T::PageCacheMisses, "pageCacheMisses", kOmitEmpty), Member(&T::Crawlers, "crawlers", kOmitEmpty),
      Member(&T::Dropped, "dropped", kOmitEmpty), Member(&T::Average, "avg"), Member(&T::Max, "max"),
      Member(&T::Impact, "impact"), Member(&T::Percentile95, "wt95"), Member(&T::ErrorCount, "errors"),
      Member(&T::ResponseTimeTargetExceededCount, "rtx"), Member(&T::MemoryAvg, "mem_avg"),
      Member(&T::MemoryMax, "mem_max"), Member(&T::Downstream, "downstream"), NotTransmitted(&T::responseHistogram));
}

constexpr auto DescribeJson(json::Tag<AggregatedService>) {
  using T = AggregatedService;
  using namespace json;
  return Record(Member(&T::Id, "id"), Member(&T::Operations, "operations"),
                RecordMember<HistogramMemberCodec<T, &T::ResponseSnapshot, &T::responseHistogram>, T>("histogram"),
                Member(&T::Count, "requests"), Member(&T::PageCacheHits, "pageCacheHits", kOmitEmpty),
                Member(&T::PageCacheMisses, "pageCacheMisses", kOmitEmpty),
                Member(&T::Crawlers, "crawlers", kOmitEmpty), Member(&T::Dropped, "dropped", kOmitEmpty),
                Member(&T::ErrorCount, "errors"), Member(&T::ResponseTimeTargetExceededCount, "rtx"),
                Member(&T::ErrorMap, "errorTypes"), Member(&T::StatusCodes, "statusCodes", kOmitEmpty),
                NotTransmitted(&T::responseHistogram), Member(&T::Downstream, "downstream"),
                Member(&T::ObservationChanges, "observations"), Member(&T::PhpProcessGroups, "process_groups"),
                Member(&T::PrimaryProcessGroup, "process_group"), Member(&T::ErrorObservations, "error_observations"),
                Member(&T::IgnoredTransactionsActivity, "ignored_transactions"));
}

// "errors" and "Deprecations": maps of records, read as such except while an
// upload is decoded for merging into an aggregate (DecodeUploadForMerge with
// a target). Then a record that the target's map already holds is read only
// for what merging it takes (its occurrences, operations and annotations);
// the rest of it is checked as it would be read, and dropped.
template <bool Deprecations>
struct ErrorMapCodec {
  using Plain = json::Codec<std::optional<ErrorMapOf>>;
  static bool Read(json::Reader& r, std::optional<ErrorMapOf>& m);
  static void Write(json::Writer& w, const std::optional<ErrorMapOf>& m) { Plain::Write(w, m); }
  static bool IsEmpty(const std::optional<ErrorMapOf>& m) { return Plain::IsEmpty(m); }
};

constexpr auto DescribeJson(json::Tag<AggregatedMeasurements>) {
  using T = AggregatedMeasurements;
  using namespace json;
  return Record(Member(&T::Services, "services"), Member<ErrorMapCodec<false>>(&T::Errors, "errors"),
                Member(&T::Variables, "vars"), Member<ErrorMapCodec<true>>(&T::Deprecations, "Deprecations"),
                NotTransmitted(&T::traces));
}

// A decoded upload: API key to that application's aggregate.
using MeasurementsUpload = Object<std::unique_ptr<AggregatedMeasurements>>;

// The first JSON value of `text` as an upload, for the orchestrator, which
// imports the histograms and merges at once: each valid histogram snapshot is
// imported while it is read (no snapshot record and no count list is made for
// it), so the aggregates must go through ImportHistograms before anything
// else (it drops null records and reports the invalid snapshots, which are
// kept as they were read), and are encoded only after ExportHistograms.
json::Result<MeasurementsUpload> DecodeUploadForMerge(std::string_view text);
// The same with a memory budget other than the default for the text's size.
json::Result<MeasurementsUpload> DecodeUploadForMerge(std::string_view text, size_t memoryBudget);
// The same for merging into `target` (null: as above): an error or
// deprecation that `target` holds already is read only for what merging it
// into `target` takes, so every aggregate of the result is fit only to be
// merged into `target` (as it is now). Whether the document reads, and every
// error it gives, stay the same.
json::Result<MeasurementsUpload> DecodeUploadForMerge(std::string_view text, size_t memoryBudget,
                                                      const AggregatedMeasurements* target);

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
