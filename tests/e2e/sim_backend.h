// The backend simulator (tools/backend_sim/backend_sim.py) run as a child
// process keeping no requests, only its sums, and told how to answer.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <simdjson.h>

#include "apm/sender/harness.h"
#include "tools/sim_report.h"

namespace e2e {

struct SimBackend {
  std::string dir;
  std::unique_ptr<apm::sender::testing::ChildProcess> process;
  simdjson::dom::parser parser;
  int64_t port = 0, control = 0;

  SimBackend() {
    char tmpl[] = "/tmp/qv_sim_backend_XXXXXX";
    dir = ::mkdtemp(tmpl);
    process = std::make_unique<apm::sender::testing::ChildProcess>(std::vector<std::string>{
        "python3", QV_SOURCE_DIR "/tools/backend_sim/backend_sim.py", "--cert-dir", dir, "--record", "none"});
    simdjson::dom::element start = parser.parse(process->firstLine());
    port = int64_t(start["port"]);
    control = int64_t(start["control_port"]);
  }
  ~SimBackend() {
    process.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  SimBackend(const SimBackend&) = delete;
  SimBackend& operator=(const SimBackend&) = delete;

  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port); }
  // Parsed /sums; valid until the next call.
  simdjson::dom::element Sums() { return parser.parse(Control("GET", "/sums").body); }
  // The behaviour for requests the script has none for (a JSON object, or
  // "null" for the normal answers).
  bool Default(const std::string& behaviour) { return Control("POST", "/default", behaviour).status == 200; }

 private:
  apm::sender::testing::PlainAnswer Control(const std::string& method, const std::string& path,
                                            const std::string& body = "") {
    return apm::sender::testing::PlainHttp(method, "http://127.0.0.1:" + std::to_string(control) + path, body);
  }
};

// The "requests" of every application and environment, added up.
inline int64_t TotalRequests(const simreport::Sums& sums) {
  int64_t n = 0;
  for (const auto& [key, t] : sums) n += t.requests;
  return n;
}

}  // namespace e2e
