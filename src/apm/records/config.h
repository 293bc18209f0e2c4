// Configuration records: what the backend answers for each server and what
// the proxy hands to that server's daemon.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "apm/json/json.h"

namespace apm::records {

// Value type of ApplicationConfig::Operations, stored under a string key. LastCollected has no
// initialiser here and starts from json::Time's own default, while the integers start at 0.
struct OperationConfig {
  json::Time LastCollected;
  std::int64_t Flags = 0;  // flag bits, passed through
  std::int64_t ResponseTimeTarget = 0;
  friend bool operator==(const OperationConfig&, const OperationConfig&) = default;
};
// The unnamed tag parameter carries no data; it selects this overload by type. The strings are the
// wire names, so a member can be renamed freely but changing "lc", "f" or "rtt" changes the format
// for the other side. A field added to the struct joins the defaulted comparison at once, yet
// needs its own entry here.
constexpr auto DescribeJson(json::Tag<OperationConfig>) {
  using T = OperationConfig;
  using json::Member;
  return json::Record(Member(&T::LastCollected, "lc"), Member(&T::Flags, "f"), Member(&T::ResponseTimeTarget, "rtt"));
}

// A rule that asks the daemons for extra traces of a transaction.
struct TracepointRule {
  std::string Transaction;
  json::Time UntilDate;
  std::int64_t UntilCount = 0;
  // Absent and empty are different states: a disengaged optional does not compare equal to one
  // holding an empty map. Test it before looking up an annotation.
  std::optional<std::map<std::string, std::string>> Annotations;
  std::int64_t ThresholdMs = 0;
  std::int64_t ThresholdMemoryMb = 0;
  std::string ReferenceId;
  bool EnableCallgraph = false;
  json::Time CallgraphUntil;
  // Keyed by integer, unlike Annotations. In a JSON object such a key can only appear as a quoted
  // name, for example "7".
  std::optional<std::map<std::int64_t, std::string>> TransactionTags;
  friend bool operator==(const TracepointRule&, const TracepointRule&) = default;
};
constexpr auto DescribeJson(json::Tag<TracepointRule>) {
  using T = TracepointRule;
  using json::Member;
  return json::Record(Member(&T::Transaction, "transaction"), Member(&T::UntilDate, "until_date"),
                      Member(&T::UntilCount, "until_count"), Member(&T::Annotations, "annotations"),
                      Member(&T::ThresholdMs, "threshold_ms"), Member(&T::ThresholdMemoryMb, "threshold_memory_mb"),
                      Member(&T::ReferenceId, "reference_id"), Member(&T::EnableCallgraph, "enable_callgraph"),
                      Member(&T::CallgraphUntil, "callgraph_until"), Member(&T::TransactionTags, "transaction_tags"));
}

struct CallbackConfig {
  std::string Class;
  std::string Function;
  friend bool operator==(const CallbackConfig&, const CallbackConfig&) = default;
};
constexpr auto DescribeJson(json::Tag<CallbackConfig>) {
  using T = CallbackConfig;
  using json::Member;
  // "c" is flagged kOmitEmpty and "fn" is not, so a callback without a class is written with its
  // function name alone.
  return json::Record(Member(&T::Class, "c", json::kOmitEmpty), Member(&T::Function, "fn"));
}

struct ServiceConfig {
  bool Active = false;
  std::int64_t ResponseTimeTarget = 0;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};
constexpr auto DescribeJson(json::Tag<ServiceConfig>) {
  using T = ServiceConfig;
  using json::Member;
  return json::Record(Member(&T::Active, "active"), Member(&T::ResponseTimeTarget, "response_time_target"));
}

// Held only in ApplicationConfig::TracepointsForExtension, which never travels.
struct TracepointConfig {
  std::string Transacation;
  bool EnableCallgraph = false;
  std::int64_t SampleRate = 0;
  // Optional here, so a missing reference can be told from an empty one;
  // TracepointRule::ReferenceId is a plain string and cannot make that difference.
  std::optional<std::string> ReferenceId;
  friend bool operator==(const TracepointConfig&, const TracepointConfig&) = default;
};
constexpr auto DescribeJson(json::Tag<TracepointConfig>) {
  using T = TracepointConfig;
  using json::Member;
  return json::Record(Member(&T::Transacation, "transaction"), Member(&T::EnableCallgraph, "callgraph"),
                      Member(&T::SampleRate, "sample_rate"), Member(&T::ReferenceId, "ref"));
}

// The configuration of one application on one server.
struct ApplicationConfig {
  bool Disabled = false;
  bool ErrorsEnabled = false;
  bool ErrorsCodeEnabled = false;
  bool RealtimeEnabled = false;
  bool TransactionDetailsEnabled = false;
  bool TransactionDownstreamEnabled = false;
  bool MemoryProfilerEnabled = false;
  std::int64_t NumKeepTraces = 0;
  std::int64_t NumMaxSpans = 0;
  bool NoSpanSqlHttp = false;
  bool ShellDetails = false;
  // This and the other optional maps below have three states: absent, empty and filled. Code that
  // reads them must check for a value first, and replacing an absent map by an empty one makes two
  // configurations compare unequal.
  std::optional<std::map<std::string, OperationConfig>> Operations;
  std::optional<std::map<std::int64_t, TracepointRule>> Tracepoints;
  std::optional<std::map<std::int64_t, CallbackConfig>> Callbacks;
  std::optional<std::map<std::int64_t, TracepointConfig>> TracepointsForExtension;
  // The type is qualified because the member has the same name and hides it inside this class; an
  // unqualified ServiceConfig would clash with the member.
  std::optional<std::map<std::string, records::ServiceConfig>> ServiceConfig;
  // Values are kept as plain integers, not as an enumeration, so this record does not limit them
  // to known service types.
  std::optional<std::map<std::string, std::int64_t>> Services;  // name to ServiceType
  std::optional<std::map<std::string, bool>> InactiveServices;
  bool ForceDefaultService = false;
  bool FullVisibilitySamplingOnly = false;
  std::optional<std::map<std::string, bool>> Features;
  std::int64_t TracesBatch = 0;
  std::int64_t MaxNumStacktraces = 0;
  std::int64_t MinSqlLongQueryTimeMs = 0;
  bool Lockdown = false;
  std::optional<std::map<std::string, std::int64_t>> FilteredVariables;
  std::optional<std::map<std::string, std::int64_t>> FilteredShellCommands;
  std::int64_t SamplingStrategy = 0;
  bool DeprecationTracking = false;
  bool ExternalHttpRequestMonitoring = false;
  bool ExternalHttpRequestDetails = false;
  std::int64_t TransactionTagsSupport = 0;
  bool TransactionTagsMonitoring = false;
  // Local state that is not transmitted but still takes part in operator==. Two configurations
  // with identical JSON are therefore unequal when one has this set and the other has not; the
  // same holds for TracepointsForExtension.
  bool isFetched = false;
  friend bool operator==(const ApplicationConfig&, const ApplicationConfig&) = default;
};
// Wire names often differ from the member names: Tracepoints travels as "boosts", Operations as
// "ops" and SamplingStrategy as "sampling". The style is mixed too, with "errorsCode" beside
// "tx_details", so copy a key exactly instead of deriving it from the member.
constexpr auto DescribeJson(json::Tag<ApplicationConfig>) {
  using T = ApplicationConfig;
  using json::Member;
  return json::Record(
      Member(&T::Disabled, "disabled"), Member(&T::ErrorsEnabled, "errors"),
      Member(&T::ErrorsCodeEnabled, "errorsCode"), Member(&T::RealtimeEnabled, "realtime"),
      Member(&T::TransactionDetailsEnabled, "tx_details"), Member(&T::TransactionDownstreamEnabled, "tx_downstream"),
      Member(&T::MemoryProfilerEnabled, "memory_profiler"), Member(&T::NumKeepTraces, "num_keep_traces"),
      Member(&T::NumMaxSpans, "num_max_spans"), Member(&T::NoSpanSqlHttp, "no_span_sql_http"),
      Member(&T::ShellDetails, "shell_details"), Member(&T::Operations, "ops"), Member(&T::Tracepoints, "boosts"),
      Member(&T::Callbacks, "callbacks"), json::NotTransmitted(&T::TracepointsForExtension),
      Member(&T::ServiceConfig, "service_config"), Member(&T::Services, "services"),
      Member(&T::InactiveServices, "inactive_services"), Member(&T::ForceDefaultService, "force_default_service"),
      Member(&T::FullVisibilitySamplingOnly, "full_visibility_sampling_only"), Member(&T::Features, "features"),
      Member(&T::TracesBatch, "traces_batch"), Member(&T::MaxNumStacktraces, "max_num_stacktraces"),
      Member(&T::MinSqlLongQueryTimeMs, "min_sql_long_query_time_ms"), Member(&T::Lockdown, "lockdown"),
      Member(&T::FilteredVariables, "filtered_variables"), Member(&T::FilteredShellCommands, "filtered_shell_commands"),
      Member(&T::SamplingStrategy, "sampling"), Member(&T::DeprecationTracking, "deprecation_tracking"),
      Member(&T::ExternalHttpRequestMonitoring, "external_http_request_monitoring"),
      Member(&T::ExternalHttpRequestDetails, "external_http_request_details"),
      Member(&T::TransactionTagsSupport, "transaction_tags"),
      Member(&T::TransactionTagsMonitoring, "transaction_tags_monitoring"), json::NotTransmitted(&T::isFetched));
}

// The configuration of one server.
struct ConfigResponse {
  // A default-built response says not ok, so code that builds a successful answer has to set this
  // itself.
  bool Ok = false;
  std::int64_t Revision = 0;
  std::int64_t RateLimit = 0;
  // Null is possible at two levels: the whole map may be absent, and a key may be present with no
  // configuration behind it. Finding a key is therefore not enough; check the inner optional
  // before dereferencing it.
  std::optional<std::map<std::string, std::optional<ApplicationConfig>>> Config;
  bool Disabled = false;
  std::string LowestMaintainedPhpVersion;
  std::int64_t SubmitInterval = 0;
  friend bool operator==(const ConfigResponse&, const ConfigResponse&) = default;
};
// Describes the outer layer only. "config" leads on to the description of ApplicationConfig, and
// from there to those of its rules, callbacks and services, so a change in an inner record changes
// this JSON as well.
constexpr auto DescribeJson(json::Tag<ConfigResponse>) {
  using T = ConfigResponse;
  using json::Member;
  return json::Record(Member(&T::Ok, "ok"), Member(&T::Revision, "rev"), Member(&T::RateLimit, "rateLimit"),
                      Member(&T::Config, "config"), Member(&T::Disabled, "disabled"),
                      Member(&T::LowestMaintainedPhpVersion, "lowest_maintained_php_version"),
                      Member(&T::SubmitInterval, "submit_interval"));
}

// The backend's answer to a monitoring submission: server name to configuration.
using ConfigAnswer = std::optional<std::map<std::string, std::optional<ConfigResponse>>>;

}  // namespace apm::records
