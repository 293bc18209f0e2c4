// The JSON descriptions of the aggregates: member order and keys are the
// wire form, for uploads read and submissions written.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "apm/json/json.h"
#include "apm/model/aggregates.h"
#include "apm/model/hdr.h"

namespace apm::model {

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

}  // namespace apm::model
