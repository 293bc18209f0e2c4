// The ingest-backend simulator for load runs: the Python backend simulator's
// command line, answers and control API (tools/backend_sim/backend_sim.py),
// served by a thread per connection. Usage() and tools/README.md say where
// it differs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace backendload {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int controlPort = 0;
  std::string certDir;  // default: ".certs" beside the binary
  std::string certMode = "normal";
  std::string certFile, keyFile;  // given: used instead of a generated pair
  bool plain = false;
  std::string record = "meta";  // full is kept as meta: bodies are not kept
  size_t maxRecords = 10000;
  bool sums = true;
  std::chrono::milliseconds hangLimit{120000};
};

std::expected<Options, std::string> ParseOptions(int argc, char** argv);
std::string Usage();

// The certificate and key for mode ("normal", "nonames", "wrongname") in dir,
// made with the openssl command when they are missing, as the Python
// simulator makes them.
std::expected<std::pair<std::string, std::string>, std::string> MakeCert(const std::string& dir,
                                                                         const std::string& mode);

class Backend {
 public:
  // Binds both ports; the error text says what failed.
  static std::expected<std::unique_ptr<Backend>, std::string> Start(const Options& o);
  ~Backend();
  int Port() const;
  int ControlPort() const;
  const std::string& CertFile() const;

  struct Impl;

 private:
  explicit Backend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace backendload
