// Trace records: what daemons upload per recorded request, and the metadata
// part of a multipart trace upload.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apm/json/json.h"
#include "apm/records/server_metadata.h"

namespace apm::records {

// Marks a span that stands for several like calls.
struct SpanBatch {
  // Travels as "s" and Duration as "d". Both use the full unsigned 64-bit range, so values above
  // 2^63 - 1 are legal and must not pass through a signed type.
  std::uint64_t Count = 0;
  std::uint64_t Duration = 0;
  friend bool operator==(const SpanBatch&, const SpanBatch&) = default;
};

// SpanBatch has a codec of its own: keys are compared exactly, only "s" and "d"
// are read, and their values must be plain unsigned decimal numbers.
bool ReadSpanBatch(json::Reader& r, SpanBatch& out);
void WriteSpanBatch(json::Writer& w, const SpanBatch& batch);

// Adds the null case to the two functions above: an empty optional stands for null and a filled
// one for an object. The functions are static, as the codec is named as a template argument,
// Member<SpanBatchCodec>, and holds no state.
struct SpanBatchCodec {
  static bool Read(json::Reader& r, std::optional<SpanBatch>& v);
  static void Write(json::Writer& w, const std::optional<SpanBatch>& v);
  static bool IsEmpty(const std::optional<SpanBatch>& v) { return !v; }
};

struct PreviousExceptionInfo {
  std::string Type;
  std::string Message;
  std::int64_t Code = 0;
  friend bool operator==(const PreviousExceptionInfo&, const PreviousExceptionInfo&) = default;
};
constexpr auto DescribeJson(json::Tag<PreviousExceptionInfo>) {
  using T = PreviousExceptionInfo;
  using json::Member;
  return json::Record(Member(&T::Type, "type"), Member(&T::Message, "message"), Member(&T::Code, "code"));
}

struct Stack {
  std::string Function;
  std::string Class;
  std::string File;
  // Flagged kOmitEmpty in the description, so 0 serves as "no line known" and does not survive as
  // a distinct value.
  std::int64_t Line = 0;
  std::string Type;
  std::optional<PreviousExceptionInfo> PreviousException;
  friend bool operator==(const Stack&, const Stack&) = default;
};
// "function" and "class" carry no kOmitEmpty flag, so a frame of a plain function still has a
// "class" key with an empty string. The remaining keys are left out when empty.
constexpr auto DescribeJson(json::Tag<Stack>) {
  using T = Stack;
  using json::kOmitEmpty;
  using json::Member;
  return json::Record(Member(&T::Function, "function"), Member(&T::Class, "class"),
                      Member(&T::File, "file", kOmitEmpty), Member(&T::Line, "line", kOmitEmpty),
                      Member(&T::Type, "type", kOmitEmpty),
                      Member(&T::PreviousException, "previousException", kOmitEmpty));
}

struct SpanEvent {
  std::string Name;
  std::uint64_t Timestamp = 0;
  std::uint64_t Duration = 0;
  std::uint64_t MemoryStart = 0;
  std::uint64_t MemoryChange = 0;
  // One byte, so categories range from 0 to 255. The key "c" is flagged kOmitEmpty, which makes 0
  // the same as no category on the wire.
  std::uint8_t Category = 0;
  friend bool operator==(const SpanEvent&, const SpanEvent&) = default;
};
// The keys overlap with those of Span but differ in meaning: an event's name is "v" where a span's
// is "n", and "d" is a plain duration here while SpanBatch uses it inside its own object.
constexpr auto DescribeJson(json::Tag<SpanEvent>) {
  using T = SpanEvent;
  using json::Member;
  return json::Record(Member(&T::Name, "v"), Member(&T::Timestamp, "t"), Member(&T::Duration, "d"),
                      Member(&T::MemoryStart, "ms"), Member(&T::MemoryChange, "mc"),
                      Member(&T::Category, "c", json::kOmitEmpty));
}

struct Span {
  std::string Name;
  // Starts and Stops are separate optionals, and nothing in this type makes their lengths agree.
  // Check that both exist and compare their sizes before pairing entries by index.
  std::optional<std::vector<std::int64_t>> Starts;
  std::optional<std::vector<std::int64_t>> Stops;
  TextMap Annotations;
  std::uint64_t Index = 0;
  std::string SpanId;
  std::string TraceId;
  // Not transmitted for a span, unlike Profile::ParentSpanId, which travels as "parentSpanId". A
  // span read back from JSON has lost this link.
  std::string ParentSpanId;
  std::uint64_t MemoryStart = 0;
  std::uint64_t MemoryChange = 0;
  std::uint32_t ErrorCount = 0;
  // Qualified because the member Stack hides the type of the same name inside this class.
  std::optional<std::vector<records::Stack>> Stack;
  std::optional<std::vector<SpanEvent>> Events;
  bool IsAsync = false;
  std::optional<SpanBatch> Batching;
  friend bool operator==(const Span&, const Span&) = default;
};
// "bt" goes through SpanBatchCodec and has no kOmitEmpty flag, so a span without a batch carries
// "bt": null. "b", "e" and "a" are likewise unflagged, in contrast to "stack" and "ev", which
// disappear when empty.
constexpr auto DescribeJson(json::Tag<Span>) {
  using T = Span;
  using json::kOmitEmpty;
  using json::Member;
  return json::Record(Member(&T::Name, "n"), Member(&T::Starts, "b"), Member(&T::Stops, "e"),
                      Member(&T::Annotations, "a"), Member(&T::Index, "i"), Member(&T::SpanId, "spanId", kOmitEmpty),
                      Member(&T::TraceId, "t"), json::NotTransmitted(&T::ParentSpanId),
                      Member(&T::MemoryStart, "ms", kOmitEmpty), Member(&T::MemoryChange, "mc", kOmitEmpty),
                      Member(&T::ErrorCount, "ec", kOmitEmpty), Member(&T::Stack, "stack", kOmitEmpty),
                      Member(&T::Events, "ev", kOmitEmpty), Member(&T::IsAsync, "async", kOmitEmpty),
                      Member<SpanBatchCodec>(&T::Batching, "bt"));
}

struct CallgraphEntry {
  std::int64_t Ct = 0;
  std::int64_t Wt = 0;
  std::int64_t Mem = 0;
  friend bool operator==(const CallgraphEntry&, const CallgraphEntry&) = default;
};
// Mem is written under "pmu", not under its own name, and is the only one of the three values
// flagged kOmitEmpty.
constexpr auto DescribeJson(json::Tag<CallgraphEntry>) {
  using T = CallgraphEntry;
  using json::Member;
  return json::Record(Member(&T::Ct, "ct"), Member(&T::Wt, "wt"), Member(&T::Mem, "pmu", json::kOmitEmpty));
}

// Identifies a group of PHP processes (carried in aggregated service data).
struct PhpProcessGroup {
  std::string Identifier;
  std::string PhpVersion;
  std::string Name;
  std::int64_t Type = 0;  // PhpProcessGroupType, passed through
  friend bool operator==(const PhpProcessGroup&, const PhpProcessGroup&) = default;
};
// Profile marks its ProcessGroup as NotTransmitted, so this description has no effect on a trace's
// JSON; it serves records that do carry the group.
constexpr auto DescribeJson(json::Tag<PhpProcessGroup>) {
  using T = PhpProcessGroup;
  using json::Member;
  return json::Record(Member(&T::Identifier, "identifier"), Member(&T::PhpVersion, "php_version"),
                      Member(&T::Name, "name"), Member(&T::Type, "type"));
}

// In memory only: a trace's observations never travel.
struct ObservationResult {
  std::string Type;
  std::int64_t State = 0;  // ObservationState
  std::string Value;
  friend bool operator==(const ObservationResult&, const ObservationResult&) = default;
};

// The daemon's measurement recorder: it holds nothing in the proxy, so a trace
// only ever carries "Metrics": null.
struct MeasurementRecorder {
  // With no members, two recorders compare equal in every case, so comparing two optionals of this
  // type only tells whether both are present.
  friend bool operator==(const MeasurementRecorder&, const MeasurementRecorder&) = default;
};
// Write ignores its argument and puts out null even for an engaged optional, and Read accepts
// nothing but null, so the two sides agree. IsEmpty reports true for the same reason; flagging the
// member kOmitEmpty would remove the "Metrics" key.
struct MetricsCodec {
  static bool Read(json::Reader& r, std::optional<MeasurementRecorder>& v);
  static void Write(json::Writer& w, const std::optional<MeasurementRecorder>&) { w.Null(); }
  static bool IsEmpty(const std::optional<MeasurementRecorder>&) { return true; }
};

// One trace.
struct Profile {
  std::string UUID;
  std::string ApiKey;
  std::string Operation;
  std::optional<std::map<std::string, CallgraphEntry>> Callgraph;
  std::string Server;
  std::string Environment;
  std::int64_t WallTime = 0;
  std::int64_t Memory = 0;
  bool Error = false;
  std::int64_t StatusCode = 0;
  std::string ErrorType;
  std::string Service;
  std::optional<std::vector<Span>> Spans;
  TextMap Variables;
  std::int64_t OperationType = 0;
  std::string CorrelationId;
  std::string TraceId;
  // An unsigned number under the key "pid", whereas TraceId is a string under "traceId"; the two
  // cannot be compared directly. In PhpinfoPayload the same key "pid" means a process id.
  std::uint64_t ParentTraceId = 0;
  std::string ParentSpanId;
  std::uint64_t RootTraceId = 0;
  // This and the three members after it stay in memory, as does lastCollected. They have to be set
  // again after a trace has been read from JSON.
  bool AlwaysKeep = false;
  std::optional<std::map<std::string, std::int64_t>> Downstream;
  std::optional<PhpProcessGroup> ProcessGroup;
  std::optional<std::vector<ObservationResult>> Observations;
  // Not flagged kOmitEmpty, so the "transactionTags" key remains even without tags. Variables,
  // another optional container, is dropped in that case.
  TextList TransactionTags;
  std::optional<MeasurementRecorder> Metrics;
  bool ParsedCanary = false;
  json::Time lastCollected;
  // Includes the members that are not transmitted, so two traces with the same JSON can still be
  // unequal, for example when AlwaysKeep differs.
  friend bool operator==(const Profile&, const Profile&) = default;
};
// The key spellings are part of the format, including the capitalised "Metrics" and "ParsedCanary"
// among lower-case ones. "wt" is also a key of CallgraphEntry, one level down inside "data".
constexpr auto DescribeJson(json::Tag<Profile>) {
  using T = Profile;
  using json::kOmitEmpty;
  using json::Member;
  using json::NotTransmitted;
  return json::Record(Member(&T::UUID, "uid", kOmitEmpty), Member(&T::ApiKey, "apiKey"), Member(&T::Operation, "op"),
                      Member(&T::Callgraph, "data"), Member(&T::Server, "server"), Member(&T::Environment, "env"),
                      Member(&T::WallTime, "wt"), Member(&T::Memory, "mem"), Member(&T::Error, "err"),
                      Member(&T::StatusCode, "status_code", kOmitEmpty), Member(&T::ErrorType, "errType", kOmitEmpty),
                      Member(&T::Service, "service"), Member(&T::Spans, "spans"),
                      Member(&T::Variables, "vars", kOmitEmpty), Member(&T::OperationType, "ot", kOmitEmpty),
                      Member(&T::CorrelationId, "cid", kOmitEmpty), Member(&T::TraceId, "traceId"),
                      Member(&T::ParentTraceId, "pid", kOmitEmpty),
                      Member(&T::ParentSpanId, "parentSpanId", kOmitEmpty), Member(&T::RootTraceId, "rid", kOmitEmpty),
                      NotTransmitted(&T::AlwaysKeep), NotTransmitted(&T::Downstream), NotTransmitted(&T::ProcessGroup),
                      NotTransmitted(&T::Observations), Member(&T::TransactionTags, "transactionTags"),
                      Member<MetricsCodec>(&T::Metrics, "Metrics"), Member(&T::ParsedCanary, "ParsedCanary"),
                      NotTransmitted(&T::lastCollected));
}

// An application's trace list: null entries stay absent and are written as null.
using TraceList = std::optional<std::vector<std::shared_ptr<Profile>>>;

struct TraceMetadataApplication {
  std::string ApiKey;
  bool HasNonDefaultOp = false;
  // A signed count, not a list of traces. Nothing in the record checks it against the traces of
  // the upload, so code that uses it as a size should first rule out negative values.
  std::int64_t Traces = 0;
  friend bool operator==(const TraceMetadataApplication&, const TraceMetadataApplication&) = default;
};
constexpr auto DescribeJson(json::Tag<TraceMetadataApplication>) {
  using T = TraceMetadataApplication;
  using json::Member;
  return json::Record(Member(&T::ApiKey, "apiKey"), Member(&T::HasNonDefaultOp, "hasNonDefaultOp"),
                      Member(&T::Traces, "traces"));
}

// The "metadata" part of a daemon's multipart trace upload.
struct TraceMetadata {
  // Entries can be null as well as the list itself, so both levels need a check before use. A null
  // entry keeps its place in the list, which leaves the positions of later applications unchanged.
  std::optional<std::vector<std::optional<TraceMetadataApplication>>> Applications;
  std::string Environment;
  std::string Server;
  std::string MachineId;
  friend bool operator==(const TraceMetadata&, const TraceMetadata&) = default;
};
// The environment travels as "env" and the machine id as "mid", the same short keys that
// AggregatedMeasurementsMap and DaemonDebugInfo use for these values.
constexpr auto DescribeJson(json::Tag<TraceMetadata>) {
  using T = TraceMetadata;
  using json::Member;
  return json::Record(Member(&T::Applications, "apps"), Member(&T::Environment, "env"), Member(&T::Server, "server"),
                      Member(&T::MachineId, "mid"));
}

}  // namespace apm::records
