// The server description a daemon uploads with its measurements.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apm/json/json.h"

namespace apm::records {

using TextMap = std::optional<std::map<std::string, std::string>>;
using TextList = std::optional<std::vector<std::string>>;

// Counters are unsigned 32-bit, so adding 1 to 4294967295 wraps to 0 instead of overflowing.
// DaemonDebugInfo holds this type twice, once for upload and once for bookkeeping that is not
// transmitted.
struct BackendErrors {
  std::uint32_t Timeouts = 0;
  std::uint32_t ConnectionErrors = 0;
  std::uint32_t ServerErrors = 0;
  std::uint32_t ClientErrors = 0;
  friend bool operator==(const BackendErrors&, const BackendErrors&) = default;
};
// No entry is flagged kOmitEmpty, so a counter that stayed at 0 is still part of the object and a
// reader can tell zero errors from a missing count.
constexpr auto DescribeJson(json::Tag<BackendErrors>) {
  using T = BackendErrors;
  using json::Member;
  return json::Record(Member(&T::Timeouts, "timeouts"), Member(&T::ConnectionErrors, "connection_errors"),
                      Member(&T::ServerErrors, "server_errors"), Member(&T::ClientErrors, "client_errors"));
}

// The switches are integers instead of bool, which makes them numbers in JSON, not true or false.
struct QuorvaneDynamicTracepointsInfoPayload {
  std::int64_t EnableWeb = 0;
  std::int64_t EnableCli = 0;
  std::int64_t UpdateIntervalSeconds = 0;
  friend bool operator==(const QuorvaneDynamicTracepointsInfoPayload&,
                         const QuorvaneDynamicTracepointsInfoPayload&) = default;
};
constexpr auto DescribeJson(json::Tag<QuorvaneDynamicTracepointsInfoPayload>) {
  using T = QuorvaneDynamicTracepointsInfoPayload;
  using json::Member;
  // The unit is lost on the wire: UpdateIntervalSeconds travels as "interval", and the reader has
  // to know that it counts seconds.
  return json::Record(Member(&T::EnableWeb, "web"), Member(&T::EnableCli, "cli"),
                      Member(&T::UpdateIntervalSeconds, "interval"));
}

// DynamicTracepoints is held by value, so it cannot be absent; settings that were not filled in
// look like zeros. Code that needs to tell "off" from "unknown" cannot do so from this record.
struct QuorvaneInfoPayload {
  QuorvaneDynamicTracepointsInfoPayload DynamicTracepoints;
  std::int64_t EnableCli = 0;
  std::int64_t LogSegfaults = 0;
  std::int64_t SlowSql = 0;
  std::int64_t Deprecations = 0;
  std::int64_t Warnings = 0;
  std::int64_t Notices = 0;
  std::string CollectMode;
  std::string MonitorMode;
  std::int64_t SampleRate = 0;
  friend bool operator==(const QuorvaneInfoPayload&, const QuorvaneInfoPayload&) = default;
};
// Several keys are shorter than their members: CollectMode becomes "collect" and MonitorMode
// becomes "monitor". The nested settings sit in an object of their own under
// "dynamic_tracepoints", which has its own "cli" beside the "enable_cli" at this level.
constexpr auto DescribeJson(json::Tag<QuorvaneInfoPayload>) {
  using T = QuorvaneInfoPayload;
  using json::Member;
  return json::Record(Member(&T::DynamicTracepoints, "dynamic_tracepoints"), Member(&T::EnableCli, "enable_cli"),
                      Member(&T::LogSegfaults, "log_segfaults"), Member(&T::SlowSql, "slow_sql"),
                      Member(&T::Deprecations, "deprecations"), Member(&T::Warnings, "warnings"),
                      Member(&T::Notices, "notices"), Member(&T::CollectMode, "collect"),
                      Member(&T::MonitorMode, "monitor"), Member(&T::SampleRate, "sample_rate"));
}

struct PhpIniInfoPayload {
  std::int64_t OpcacheEnabled = 0;
  std::int64_t OpcacheMemoryConsumption = 0;
  std::int64_t OpcacheMaxAcceleratedFiles = 0;
  std::int64_t OpcacheInternedStringsBuffer = 0;
  std::string DateTimezone;
  // Signed on purpose of range: PHP uses -1 in memory_limit for no limit, and an unsigned type
  // could not hold it.
  std::int64_t MemoryLimit = 0;
  std::int64_t MaxExecutionTime = 0;
  std::int64_t DefaultSocketTimeout = 0;
  std::int64_t DisplayErrors = 0;
  // The setting as text, sent as "realpath_cache_size_str". PhpRuntimePayload has a member of the
  // same name that is an integer and travels as "realpath_cache.size"; the two are not
  // interchangeable.
  std::string RealpathCacheSize;
  // An integer, although PHP's open_basedir setting is a list of paths. The paths themselves have
  // no place in this record.
  std::int64_t OpenBasedirEnabled = 0;
  // PHP accepts -1, 0 and 1 for zend.assertions, so this is a three-way value and must not be
  // reduced to a flag.
  std::int64_t ZendAssertions = 0;
  friend bool operator==(const PhpIniInfoPayload&, const PhpIniInfoPayload&) = default;
};
// The dots are part of flat key names such as "opcache.enable"; they do not stand for nested
// objects.
constexpr auto DescribeJson(json::Tag<PhpIniInfoPayload>) {
  using T = PhpIniInfoPayload;
  using json::Member;
  return json::Record(
      Member(&T::OpcacheEnabled, "opcache.enable"), Member(&T::OpcacheMemoryConsumption, "opcache.memory_consumption"),
      Member(&T::OpcacheMaxAcceleratedFiles, "opcache.max_accelerated_files"),
      Member(&T::OpcacheInternedStringsBuffer, "opcache.interned_strings_buffer"),
      Member(&T::DateTimezone, "date.timezone"), Member(&T::MemoryLimit, "memory_limit"),
      Member(&T::MaxExecutionTime, "max_execution_time"), Member(&T::DefaultSocketTimeout, "default_socket_timeout"),
      Member(&T::DisplayErrors, "display_errors"), Member(&T::RealpathCacheSize, "realpath_cache_size_str"),
      Member(&T::OpenBasedirEnabled, "open_basedir"), Member(&T::ZendAssertions, "zend.assertions"));
}

struct PhpRuntimePayload {
  std::int64_t RealpathCacheSize = 0;
  // The sense is the reverse of PhpIniInfoPayload::OpcacheEnabled. In default-built records both
  // are 0, which reads as "not disabled" here and "not enabled" there, so the two must not be
  // compared directly.
  std::int64_t OpcacheDisabled = 0;
  std::int64_t OpcacheFull = 0;
  // The sizes and key counts from here to OpcacheMaxCachedKeys are doubles, which represent whole
  // numbers exactly up to 2^53. The defaulted operator== compares them without tolerance, and a
  // NaN would make a record unequal to its own copy.
  double OpcacheUsedMemory = 0;
  double OpcacheFreeMemory = 0;
  double OpcacheWastedMemory = 0;
  double OpcacheInternedFreeMemory = 0;
  double OpcacheInternedBufferSize = 0;
  double OpcacheNumCachedKeys = 0;
  double OpcacheMaxCachedKeys = 0;
  std::int64_t OpcacheLastRestartTime = 0;
  std::int64_t OpcacheOutOfMemoryRestarts = 0;
  std::int64_t OpcacheHashRestarts = 0;
  std::int64_t OpcacheManualRestarts = 0;
  // Travels as "opcache.preload.memory_consumption", close to but separate from the ini setting
  // "opcache.memory_consumption" in PhpIniInfoPayload.
  std::int64_t OpcachePreloadMemoryConsumption = 0;
  friend bool operator==(const PhpRuntimePayload&, const PhpRuntimePayload&) = default;
};
constexpr auto DescribeJson(json::Tag<PhpRuntimePayload>) {
  using T = PhpRuntimePayload;
  using json::Member;
  return json::Record(
      Member(&T::RealpathCacheSize, "realpath_cache.size"), Member(&T::OpcacheDisabled, "opcache.disabled"),
      Member(&T::OpcacheFull, "opcache.cache_full"), Member(&T::OpcacheUsedMemory, "opcache.used_memory"),
      Member(&T::OpcacheFreeMemory, "opcache.free_memory"), Member(&T::OpcacheWastedMemory, "opcache.wasted_memory"),
      Member(&T::OpcacheInternedFreeMemory, "opcache.interned_free_memory"),
      Member(&T::OpcacheInternedBufferSize, "opcache.interned_buffer_size"),
      Member(&T::OpcacheNumCachedKeys, "opcache.num_cached_keys"),
      Member(&T::OpcacheMaxCachedKeys, "opcache.max_cached_keys"),
      Member(&T::OpcacheLastRestartTime, "opcache.last_restart_time"),
      Member(&T::OpcacheOutOfMemoryRestarts, "opcache.oom_restarts"),
      Member(&T::OpcacheHashRestarts, "opcache.hash_restarts"),
      Member(&T::OpcacheManualRestarts, "opcache.manual_restarts"),
      Member(&T::OpcachePreloadMemoryConsumption, "opcache.preload.memory_consumption"));
}

// One PHP set-up as the daemon saw it.
struct PhpinfoPayload {
  std::int64_t Timestamp = 0;
  std::string Service;
  // The wire key is "api_key" in this record, while Profile and TraceMetadataApplication use
  // "apiKey" for theirs.
  std::string ApiKey;
  std::string Sapi;
  std::string FpmArgs;
  std::int64_t ProcessId = 0;
  std::int64_t ParentProcessId = 0;
  // Null and an empty map are distinct for this field, as for IniDiff and ComposerVersions, so
  // check for a value before iterating.
  TextMap Extensions;
  QuorvaneInfoPayload QuorvaneInfo;
  TextMap IniDiff;
  PhpIniInfoPayload IniInfo;
  PhpRuntimePayload RuntimeInfo;
  TextMap ComposerVersions;
  // Nothing in the types ties this flag to the slot the record is stored in: a PhpinfoPayload in
  // PhpinfoMap::Web may still carry false. Whoever fills the map has to keep the two in step.
  bool IsWebRequest = false;
  std::string RequestType;
  std::string BuildProvider;
  std::string ThreadSafety;
  friend bool operator==(const PhpinfoPayload&, const PhpinfoPayload&) = default;
};
constexpr auto DescribeJson(json::Tag<PhpinfoPayload>) {
  using T = PhpinfoPayload;
  using json::Member;
  return json::Record(Member(&T::Timestamp, "time"), Member(&T::Service, "service"), Member(&T::ApiKey, "api_key"),
                      Member(&T::Sapi, "sapi"), Member(&T::FpmArgs, "fpm_args"), Member(&T::ProcessId, "pid"),
                      Member(&T::ParentProcessId, "ppid"), Member(&T::Extensions, "extensions"),
                      Member(&T::QuorvaneInfo, "quorvane"), Member(&T::IniDiff, "ini_diff"), Member(&T::IniInfo, "php"),
                      Member(&T::RuntimeInfo, "runtime"), Member(&T::ComposerVersions, "composer"),
                      Member(&T::IsWebRequest, "is_web_request"), Member(&T::RequestType, "request_type"),
                      Member(&T::BuildProvider, "build_provider"), Member(&T::ThreadSafety, "threads"));
}

// Both sides are held by value, so one that was not reported is a default record with timestamp 0
// and empty strings, not a null.
struct PhpinfoMap {
  PhpinfoPayload Cli;
  PhpinfoPayload Web;
  friend bool operator==(const PhpinfoMap&, const PhpinfoMap&) = default;
};
constexpr auto DescribeJson(json::Tag<PhpinfoMap>) {
  return json::Record(json::Member(&PhpinfoMap::Cli, "cli"), json::Member(&PhpinfoMap::Web, "web"));
}

// The daemon's own counters and host facts.
struct DaemonDebugInfo {
  std::int64_t StartupTime = 0;
  // A number despite its yes-or-no name; it goes into the JSON as an integer, so readers should
  // compare it with 0.
  std::uint32_t HasSeenSocketTraffic = 0;
  std::uint32_t JsonUnmarshallingErrors = 0;
  std::uint32_t JsonMarshallingErrors = 0;
  std::uint32_t JsonSocketErrors = 0;
  // A single count, kept beside the breakdown in BackendErrors. No code in this record adds one up
  // from the other, so updating the breakdown does not move this value.
  std::uint32_t QuorvaneBackendErrors = 0;
  std::uint32_t Measurements = 0;
  std::uint32_t IgnoredMeasurements = 0;
  std::uint32_t HttpMeasurements = 0;
  std::uint32_t Profiles = 0;
  std::uint32_t UserProfiles = 0;
  std::uint32_t DiscardedProfiles = 0;
  std::uint32_t Traces = 0;
  std::uint32_t Errors = 0;
  std::uint32_t PhpinfoRequests = 0;
  std::uint32_t TracepointRequests = 0;
  std::uint32_t MatchedTracepoints = 0;
  std::uint32_t StrategyLimitOverflows = 0;
  std::uint32_t SlowSqlErrorsTruncated = 0;
  std::string MachineId;
  std::string HostType;
  std::string InstallationSource;
  PhpinfoMap Phpinfo;
  std::uint32_t Deprecations = 0;
  std::uint32_t SlowSqls = 0;
  std::uint32_t ObservationChanges = 0;
  // The unit appears only in the key, "memory_alloc_mb": the value has to be in megabytes before
  // it is stored. The same goes for MemoryTotalAlloc.
  std::uint32_t MemoryAlloc = 0;
  std::uint32_t MemoryTotalAlloc = 0;
  std::uint32_t MemoryGarbageCollectionRuns = 0;
  // The namespace is needed because the member takes the name of its type and hides it within the
  // class.
  records::BackendErrors BackendErrors;
  // The daemon's own bookkeeping; zero in the proxy.
  std::uint32_t RecentJsonMarshallingErrors = 0;
  std::uint32_t RecentJsonUnmarshallingErrors = 0;
  std::uint32_t RecentJsonSocketErrors = 0;
  // The keyword "struct" makes the lookup ignore the data member BackendErrors declared above and
  // find the type. Without it the name would refer to that member and the line would not compile.
  struct BackendErrors RecentQuorvaneBackendErrors;
  // Compares the four Recent fields too, although they are not transmitted. A record rebuilt from
  // its JSON can therefore differ from the one it was written from.
  friend bool operator==(const DaemonDebugInfo&, const DaemonDebugInfo&) = default;
};
// The Recent fields are listed as NotTransmitted instead of being left out, which records the
// decision for each field. Key styles are mixed, as in "ignoredMeasurements" beside
// "json_socket_errors", and must be kept exactly.
constexpr auto DescribeJson(json::Tag<DaemonDebugInfo>) {
  using T = DaemonDebugInfo;
  using json::Member;
  using json::NotTransmitted;
  return json::Record(
      Member(&T::StartupTime, "startup_time"), Member(&T::HasSeenSocketTraffic, "has_seen_socket_traffic"),
      Member(&T::JsonUnmarshallingErrors, "json_unmarshalling_errors"),
      Member(&T::JsonMarshallingErrors, "json_marshalling_errors"), Member(&T::JsonSocketErrors, "json_socket_errors"),
      Member(&T::QuorvaneBackendErrors, "quorvane_backend_errors"), Member(&T::Measurements, "measurements"),
      Member(&T::IgnoredMeasurements, "ignoredMeasurements"), Member(&T::HttpMeasurements, "httpMeasurements"),
      Member(&T::Profiles, "profiles"), Member(&T::UserProfiles, "user_profiles"),
      Member(&T::DiscardedProfiles, "discarded_profiles"), Member(&T::Traces, "traces"), Member(&T::Errors, "errors"),
      Member(&T::PhpinfoRequests, "phpinfo_reqs"), Member(&T::TracepointRequests, "tracepoints"),
      Member(&T::MatchedTracepoints, "tracepoints_matched"),
      Member(&T::StrategyLimitOverflows, "strategy_limit_overflows"),
      Member(&T::SlowSqlErrorsTruncated, "slow_sql_errors_truncated"), Member(&T::MachineId, "mid"),
      Member(&T::HostType, "host_type"), Member(&T::InstallationSource, "source", json::kOmitEmpty),
      Member(&T::Phpinfo, "phpinfo", json::kOmitEmpty),  // a record: written all the same
      Member(&T::Deprecations, "deprecations"), Member(&T::SlowSqls, "slowsqls"),
      Member(&T::ObservationChanges, "observations"), Member(&T::MemoryAlloc, "memory_alloc_mb"),
      Member(&T::MemoryTotalAlloc, "memory_total_alloc_mb"), Member(&T::MemoryGarbageCollectionRuns, "memory_gc_runs"),
      Member(&T::BackendErrors, "backend_errors"), NotTransmitted(&T::RecentJsonMarshallingErrors),
      NotTransmitted(&T::RecentJsonUnmarshallingErrors), NotTransmitted(&T::RecentJsonSocketErrors),
      NotTransmitted(&T::RecentQuorvaneBackendErrors));
}

// One upload's description of one server.
struct AggregatedMeasurementsMap {
  std::int64_t LastRevision = 0;
  // A null list and an empty one are different values here and compare unequal.
  TextList Apps;
  std::string Server;
  std::int64_t ServerType = 0;
  std::int64_t Time = 0;
  TextMap Variables;
  std::string Environment;
  std::int64_t Requests = 0;
  // Held by value, so a description carries a "debug" object even when no counter was touched. It
  // also brings along the PHP set-ups, through DaemonDebugInfo::Phpinfo.
  DaemonDebugInfo DebugInfo;
  friend bool operator==(const AggregatedMeasurementsMap&, const AggregatedMeasurementsMap&) = default;
};
// The top of the nesting: "debug" leads to "phpinfo", then to "cli" and "web", and there to
// "quorvane", "php" and "runtime". A key changed in one of those inner descriptions changes the
// whole upload.
constexpr auto DescribeJson(json::Tag<AggregatedMeasurementsMap>) {
  using T = AggregatedMeasurementsMap;
  using json::Member;
  return json::Record(Member(&T::LastRevision, "lastRev"), Member(&T::Apps, "apps"), Member(&T::Server, "server"),
                      Member(&T::ServerType, "server_type"), Member(&T::Time, "time"), Member(&T::Variables, "vars"),
                      Member(&T::Environment, "env"), Member(&T::Requests, "req"), Member(&T::DebugInfo, "debug"));
}

}  // namespace apm::records
