// Real peers for the sender tests: the ingest-backend simulator and the CONNECT
// proxy from tools/, started as child processes on 127.0.0.1 with port 0.
#pragma once

#include <simdjson.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace apm::sender::testing {

// A child process whose first line of standard output is read at start.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  const std::string& firstLine() const { return firstLine_; }

 private:
  pid_t pid_ = -1;
  std::string firstLine_;
};

// A plain libcurl exchange for talking to control ports (not through the sender).
struct PlainAnswer {
  long status = 0;
  std::string body;
};
PlainAnswer PlainHttp(const std::string& method, const std::string& url, const std::string& body = "");

class BackendSim {
 public:
  // extraArgs: e.g. {"--cert-mode", "nonames"} or {"--plain"}.
  explicit BackendSim(std::vector<std::string> extraArgs = {});
  ~BackendSim();

  int port() const { return port_; }
  const std::string& certFile() const { return cert_; }
  // "https://127.0.0.1:<port>" (or http:// with --plain).
  std::string url(const std::string& host = "127.0.0.1") const;

  void script(const std::string& behavioursJson);     // JSON list
  void setDefault(const std::string& behaviourJson);  // JSON object
  // Every request received so far, as parsed JSON (a list).
  simdjson::dom::element requests();
  int handshakes();

 private:
  std::string tempDir_;
  ChildProcess process_;
  int port_ = 0;
  int controlPort_ = 0;
  std::string cert_;
  bool plain_ = false;
  simdjson::dom::parser parser_;
};

class ConnectProxy {
 public:
  explicit ConnectProxy(std::vector<std::string> extraArgs = {});
  int port() const { return port_; }
  // What the proxy saw: [{"method","target","proxy_authorization","headers"}].
  simdjson::dom::element log();

 private:
  ChildProcess process_;
  int port_ = 0;
  simdjson::dom::parser parser_;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
int RefusedPort();

// The value of a header in a recorded request, or "<absent>".
std::string RecordedHeader(simdjson::dom::element request, std::string_view name);
// Names of the recorded request's headers in arrival order.
std::vector<std::string> RecordedHeaderNames(simdjson::dom::element request);

// Waits (bounded) until pred holds; returns whether it did.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A temporary file that a test log writes to, read back whole.
class LogFile {
 public:
  LogFile();
  ~LogFile();
  int fd() const { return fd_; }
  std::string contents() const;
  // Lines without the "YYYY/MM/DD hh:mm:ss " stamp (and prefix up to it).
  std::vector<std::string> messages() const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace apm::sender::testing
