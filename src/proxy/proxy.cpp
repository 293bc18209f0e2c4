/*
 * Takes the program from its command line to serving. Main installs the process-wide handlers,
 * parses the arguments, points the standard log at its file and calls Run under the panic guard.
 * Run settles the host name, makes sure a certificate exists, creates the sender, then builds the
 * one Instance and wires it to the crash reporter, the orchestrator and the HTTPS server. The
 * order matters: each step uses what the earlier ones settled, and the background work starts once
 * the instance has been filled in.
 */
#include "proxy/proxy.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apm/platform/platform.h"
#include "apm/sender/http_client.h"
#include "apm/util/log.h"
#include "proxy/cert.h"
#include "proxy/cli.h"
#include "proxy/config.h"
#include "proxy/crash.h"
#include "proxy/debug_log.h"
#include "proxy/panic.h"
#include "proxy/serve.h"

namespace proxy {

static_assert(apm::sender::kDefaultServerUrl == kDefaultServerURL,
              "the command line's default backend is the sender's");

namespace {

// A fatal start-up error: one line on the standard log, exit status 1, and
// nothing else runs (no clean-up, no report).
template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  apm::util::StdLog().Printf(format, std::forward<Args>(args)...);
  std::_Exit(1);
}

void WriteFd(int fd, const std::string& text) { [[maybe_unused]] auto n = ::write(fd, text.data(), text.size()); }

// Closes the log files when the main task returns.
class FdCloser {
 public:
  // Runs on a return or an exception, but not after Fatal, whose _Exit skips destructors.
  ~FdCloser() {
    for (int fd : fds_) ::close(fd);
  }
  void Add(int fd) { fds_.push_back(fd); }

 private:
  std::vector<int> fds_;
};

// With a log file set, it is opened twice, here for the standard log and for the sender's.
// O_APPEND makes each write land at the file's current end, so the two descriptors do not
// overwrite each other's lines.
int OpenLogFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// An empty string counts as blank too, since the search then finds nothing.
bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string::npos; }

// Returns 0 when the host name or the sender cannot be had; the other start-up failures handled
// here end in Fatal with status 1.
int Run(Config conf, FdCloser& logFiles, const InstanceOptions& options) {
  if (conf.CertFile.empty() || conf.PrivateKeyFile.empty()) Fatal("certificate or private key file not provided");
  apm::util::StdLog().Printf("Starting up quorvane-proxy ({})", conf.ProxyVersion);
  apm::util::StdLog().Printf("Sending data to backend server: {}", apm::sender::RedactUrl(conf.ProfilerAddr));
  // A non-blank host name is kept exactly, surrounding blanks included.
  if (IsBlank(conf.Hostname)) {
    // Zero-filled, with the last byte kept out of the call, so the name ends in a NUL whatever
    // gethostname writes.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
      apm::util::StdLog().Print("Cannot determine hostname. Aborting..");
      return 0;
    }
    conf.Hostname = host;
  }
  std::string platformOs = apm::platform::linuxDistributionFromLSBFile("");
  auto exists = CertificateExists(conf.CertFile, conf.PrivateKeyFile);
  if (!exists) Fatal("failed to check whether TLS certificate exists: {}\n", exists.error());
  debugLog("Does the SSL Certificate exist? {}\n", *exists);
  // Two different failures: an empty expected above means the check itself failed, which is fatal,
  // while false here means there is no certificate yet and one is made for conf.Hostname, which is
  // why the host name is settled first.
  if (!*exists) {
    if (conf.Hostname.empty()) Fatal("no certificate host provided to generate certificate");
    debugLog("Generating certificate from private key file {}", conf.PrivateKeyFile);
    if (auto r = GenerateCertificate(conf.CertFile, conf.PrivateKeyFile, conf.Hostname); !r)
      Fatal("failed to generate certificates: {}\n", r.error());
  }
  // Read after any generation, so a new certificate is covered. A failure here does not stop the
  // start: it ends up as ProxyCertificateReadError below.
  auto expiry = GetCertificateExpirationTime(conf.CertFile);
  if (!expiry) debugLog("Failed to parse certificate for debug information: {}\n", expiry.error());
  const int64_t startupTime =
      std::chrono::duration_cast<std::chrono::seconds>(apm::util::UTCNow().time_since_epoch()).count();
  int senderFd = STDOUT_FILENO;
  if (!conf.LogFile.empty()) {
    senderFd = OpenLogFile(conf.LogFile);
    if (senderFd < 0) Fatal("error opening file: open {}: {}", conf.LogFile, std::strerror(errno));
    logFiles.Add(senderFd);
  }
  const std::string userAgent = fmt::format("Quorvane Proxy ({}) {}", kRuntimeTag, conf.ProxyVersion);
  // The sender log lives as long as the process: the sender writes to it
  // from its own threads until exit.
  static apm::util::Logger senderLog(senderFd, "sender: ");
  using apm::sender::HttpRetryMechanism;
  auto created = apm::sender::NewHttpSender(conf.ProfilerAddr, userAgent, conf.Proxy, "", conf.DryRun, conf.Debug,
                                            conf.InsecureHTTPS, senderLog,
                                            conf.RetryOnNetworkFailure ? HttpRetryMechanism::RetryMechanismBuffered
                                                                       : HttpRetryMechanism::RetryMechanismInline);
  if (!created) {
    apm::util::StdLog().Print("Cannot create sender object. Aborting...");
    return 0;
  }
  // The process's one instance; it lives until the process ends.
  auto* proxy = new Instance(std::move(conf), std::move(*created), options);
  proxy->platformOs = std::move(platformOs);
  ProxyDebugInfo& debugInfo = proxy->debugInfo;
  if (expiry) {
    debugInfo.ProxyCertificateExpirationTime =
        std::chrono::duration_cast<std::chrono::seconds>(expiry->time_since_epoch()).count();
    debugInfo.ProxyCertificateReadError = false;
  } else {
    debugInfo.ProxyCertificateReadError = true;
  }
  debugInfo.ProxyStartupTime = startupTime;
  debugInfo.ProxyVersion = proxy->conf.ProxyVersion;
  // Set before the orchestrator starts: ReportPanic marks a routine as reported even when no
  // reporter is set, so a panic before this line would never get its crash report.
  InstallCrashReporter(*proxy->sender, proxy->conf.Hostname);
  proxy->orchestrator.Start();
  ServeSettings settings = DefaultServeSettings(proxy->conf);
  settings.requestCounts = &proxy->metrics.requests;
  settings.serverCounters = proxy->metrics.server;
  settings.metrics.address = proxy->conf.MetricsAddress;
  settings.metrics.render = [proxy] { return proxy->metrics.registry.Render(); };
  settings.metrics.notReady = [proxy] { return NotReadyReason(Readiness(*proxy), std::chrono::steady_clock::now()); };
  settings.finish = [proxy] {
    apm::util::StdLog().Print(proxy->FinishOnExit(proxy->conf.FlushOnExit, kFlushOnExitLimit));
  };
  // Must not return, as Run has no value to give after it.
  serveHTTPS(proxy->controllers(), settings);
}

}  // namespace

int Main(int argc, char** argv, const InstanceOptions& options) {
  // Comes before anything that could start a thread, because a new thread inherits the signal mask
  // of the one that creates it.
  BlockShutdownSignals();
  InstallTerminateHandler();
  Config conf;
  conf.ProxyVersion = VERSION;
  // With argc 0 both ends are argv, which gives an empty list and leaves argv[0] unread.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = ParseCommandLine(argc > 0 ? argv[0] : "quorvane-proxy", args, conf);
  switch (parsed.kind) {
    case ParseOutcome::Kind::kHelp:
      WriteFd(STDERR_FILENO, parsed.output);
      return 0;
    case ParseOutcome::Kind::kError:
      WriteFd(STDERR_FILENO, parsed.output);
      return 2;
    case ParseOutcome::Kind::kVersion:
      WriteFd(STDOUT_FILENO, std::string(VERSION) + "\n");
      if (conf.Debug) WriteFd(STDOUT_FILENO, "built with g++ " __VERSION__ "\n");
      return 0;
    case ParseOutcome::Kind::kRun:
      break;
  }
  // Lives in Main and not in Run so that the log file is still open when RecoverPanic reports an
  // exception: by then Run's own locals have been destroyed.
  FdCloser logFiles;
  if (!conf.LogFile.empty()) {
    int fd = OpenLogFile(conf.LogFile);
    if (fd < 0) Fatal("error opening file: open {}: {}", conf.LogFile, std::strerror(errno));
    logFiles.Add(fd);
    apm::util::StdLog().SetFd(fd);
  }
  apm::util::StdLog().SetDebug(conf.Debug);
  return RecoverPanic("proxy", [&] { return Run(std::move(conf), logFiles, options); });
}

}  // namespace proxy
