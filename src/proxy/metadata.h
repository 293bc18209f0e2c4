// The "metadata" part of every monitoring submission: who submits (the proxy,
// its counters and once its certificate) and which servers uploaded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apm/json/json.h"
#include "apm/records/server_metadata.h"

namespace proxy {

// One upload's server record, shared read-only by the tasks of that upload
// and, after the minute, by its submission.
using ServerRecord = std::shared_ptr<apm::records::AggregatedMeasurementsMap>;
// Server name to the latest record of that server in the minute.
using ServerMap = std::map<std::string, ServerRecord>;

// The proxy's debug counters read once, as plain values.
struct ProxyDebugSnapshot {
  uint32_t ApplicationsTotal = 0;
  uint32_t MonitoringPayloads = 0;
  uint32_t TracingPayloads = 0;
  int64_t ProxyStartupTime = 0;
  std::string ProxyVersion;
  int64_t ProxyCertificateExpirationTime = 0;
  bool ProxyCertificateReadError = false;
};

constexpr auto DescribeJson(apm::json::Tag<ProxyDebugSnapshot>) {
  using T = ProxyDebugSnapshot;
  using apm::json::Member;
  return apm::json::Record(Member(&T::ApplicationsTotal, "proxy_applications_total"),
                           Member(&T::MonitoringPayloads, "proxy_monitoring_payloads"),
                           Member(&T::TracingPayloads, "proxy_tracing_payloads"),
                           Member(&T::ProxyStartupTime, "proxy_startup_time"),
                           Member(&T::ProxyVersion, "proxy_version"),
                           Member(&T::ProxyCertificateExpirationTime, "proxy_certificate_expiration_time"),
                           Member(&T::ProxyCertificateReadError, "proxy_certificate_read_error"));
}

// The proxy's counters followed by a daemon's, as one flat object.
struct MixedDebugInfo {
  ProxyDebugSnapshot Proxy;
  apm::records::DaemonDebugInfo Daemon;
};

constexpr auto DescribeJson(apm::json::Tag<MixedDebugInfo>) {
  using T = MixedDebugInfo;
  return apm::json::Record(apm::json::Embedded(&T::Proxy), apm::json::Embedded(&T::Daemon));
}

// How the proxy presents itself in a submission (written as its number).
enum class ServerType : int64_t {
  kProxy = 2,           // a proxy alone
  kProxyAndDaemon = 3,  // a proxy whose own host's daemon uploaded in this submission
};

struct Metadata {
  std::vector<std::string> Applications;
  apm::records::TextList Apps;
  std::string Server;
  ServerType Type = ServerType::kProxy;
  ServerMap Servers;
  std::string Environment;
  std::map<std::string, std::string> Variables;
  MixedDebugInfo DebugInfo;
  int64_t LastRevision = 0;
  std::string Certificate;
};

constexpr auto DescribeJson(apm::json::Tag<Metadata>) {
  using T = Metadata;
  using apm::json::Member;
  return apm::json::Record(
      Member(&T::Applications, "upstream_apps"), Member(&T::Apps, "apps"), Member(&T::Server, "server"),
      Member(&T::Type, "server_type"), Member(&T::Servers, "upstream_servers"), Member(&T::Environment, "env"),
      Member(&T::Variables, "vars"), Member(&T::DebugInfo, "debug"), Member(&T::LastRevision, "lastRev"),
      Member(&T::Certificate, "certificate", apm::json::kOmitEmpty));
}

class Instance;

// Builds the document for one submission and takes the servers over: the
// proxy's own server (named exactly like conf.Hostname) is removed, the proxy
// presents itself as that server, and the rest become "upstream_servers".
// Carries the certificate file while sentCert is unset.
Metadata newMetadata(Instance& proxy, const std::string& environment, ServerMap& servers,
                     const std::vector<std::string>& apps);

// The processor architecture name of the build ("amd64" on x86-64).
std::string_view BuildArch();
// Logical processors available to the process when it started.
int StartupCpuCount();

}  // namespace proxy
