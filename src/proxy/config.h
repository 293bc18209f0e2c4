// The program's configuration, read once from the command line, and the
// proxy's own facts and counters sent upstream.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace proxy {

inline constexpr const char* VERSION = "0.5.12";

// Written during start-up only, read-only afterwards.
struct Config {
  std::string ProxyVersion;
  std::string ProfilerAddr;
  std::string LogFile;
  std::string CertFile;
  std::string PrivateKeyFile;
  std::string CertHosts;  // accepted for compatibility; nothing reads it
  std::string Hostname;
  std::string Environment;  // accepted for compatibility; nothing reads it
  std::string Proxy;
  std::string HttpAddress;
  std::string MetricsAddress;  // empty: no metrics listener
  bool Debug = false;
  bool LogOutgoingPayloads = false;
  bool InsecureHTTPS = false;
  bool DryRun = false;
  bool RetryOnNetworkFailure = false;
  bool ResampleTraces = false;
  bool FlushOnExit = false;  // submit what is held at SIGINT or SIGTERM
};

// Names the runtime the proxy and the daemons are built with; it ends the
// User-Agent prefixes of both.
inline constexpr const char* kRuntimeTag = "cp";

// The proxy's own counters and facts, sent upstream with every submission.
// Counters are atomic and wrap at 2^32; the other fields are written during
// start-up only.
struct ProxyDebugInfo {
  std::atomic<uint32_t> ApplicationsTotal{0};
  std::atomic<uint32_t> MonitoringPayloads{0};
  std::atomic<uint32_t> TracingPayloads{0};
  int64_t ProxyStartupTime = 0;
  std::string ProxyVersion;
  int64_t ProxyCertificateExpirationTime = 0;
  bool ProxyCertificateReadError = false;
};

}  // namespace proxy
