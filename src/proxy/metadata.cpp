/*
 * Assembles the description of the proxy that goes with a submission. The proxy's own facts are
 * filled in first; if its host's daemon also uploaded, that server's record then overrides or
 * extends them and leaves the server map. What remains of the map moves into the result.
 */
#include "proxy/metadata.h"

#include <sched.h>

#include "apm/util/file.h"
#include "apm/util/log.h"
#include "proxy/instance.h"

namespace proxy {

namespace {

// Captured while static objects are built, before any thread of ours runs.
const int startupCpus = []() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  // Also the result when the call fails, as it does on a kernel whose CPU mask does not fit into
  // cpu_set_t.
  return 1;
}();

// The counters are loaded one after another, so uploads arriving meanwhile may show in one and not
// in another.
ProxyDebugSnapshot SnapshotDebugInfo(const ProxyDebugInfo& debugInfo) {
  ProxyDebugSnapshot s;
  s.ApplicationsTotal = debugInfo.ApplicationsTotal.load();
  s.MonitoringPayloads = debugInfo.MonitoringPayloads.load();
  s.TracingPayloads = debugInfo.TracingPayloads.load();
  s.ProxyStartupTime = debugInfo.ProxyStartupTime;
  s.ProxyVersion = debugInfo.ProxyVersion;
  s.ProxyCertificateExpirationTime = debugInfo.ProxyCertificateExpirationTime;
  s.ProxyCertificateReadError = debugInfo.ProxyCertificateReadError;
  return s;
}

}  // namespace

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

int StartupCpuCount() { return startupCpus; }

Metadata newMetadata(Instance& proxy, const std::string& environment, ServerMap& servers,
                     const std::vector<std::string>& apps) {
  const Config& conf = proxy.conf;
  ProxyDebugInfo& debugInfo = proxy.debugInfo;
  Metadata md;
  md.Applications = apps;
  md.Server = conf.Hostname;
  md.Type = ServerType::kProxy;
  md.Environment = environment;

  // The flag is only read here. An unreadable file leaves the field empty, which drops it from the
  // JSON, and the submission goes on without it.
  if (!proxy.sentCert.load()) {
    if (auto cert = apm::util::ReadWholeFile(conf.CertFile)) {
      md.Certificate = std::move(*cert);
    } else {
      apm::util::StdLog().LimitedPrintf("Could not read certificate file to send it to backend: {}\n", cert.error());
    }
  }

  // Overwritten by each submission rather than added up, and stored before the snapshot below is
  // taken.
  debugInfo.ApplicationsTotal.store(static_cast<uint32_t>(apps.size()));

  md.Variables["os"] = proxy.platformOs;
  md.Variables["arch"] = std::string(BuildArch());
  md.Variables["cpu"] = std::to_string(StartupCpuCount());

  if (auto own = servers.find(conf.Hostname); own != servers.end()) {
    const apm::records::AggregatedMeasurementsMap empty;
    // A null record is treated as an empty one; the type still becomes kProxyAndDaemon.
    const auto& s = own->second ? *own->second : empty;
    md.Type = ServerType::kProxyAndDaemon;
    // Runs after the proxy's own values are set, so a daemon's "os", "arch" or "cpu" replaces
    // them.
    if (s.Variables)
      for (const auto& [k, v] : *s.Variables) md.Variables[k] = v;
    md.LastRevision = s.LastRevision;
    md.Apps = s.Apps;
    md.Environment = s.Environment;
    md.DebugInfo = MixedDebugInfo{SnapshotDebugInfo(debugInfo), s.DebugInfo};
    // Must follow the copies above, because `s` refers to the record that this entry may be the
    // last to hold.
    servers.erase(own);
  } else {
    md.DebugInfo = MixedDebugInfo{SnapshotDebugInfo(debugInfo), apm::records::DaemonDebugInfo{}};
  }
  md.Servers = std::move(servers);
  // A moved-from map has no guaranteed content; clearing it leaves the caller with an empty one.
  servers.clear();
  return md;
}

}  // namespace proxy
