// Running the built daemon simulator from a test and reading its report, and
// the backend simulator's sums, in one form: (API key, environment) to counts.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

namespace simreport {

struct Tally {
  int64_t uploads = 0;  // uploads, or submissions on the backend's side
  int64_t requests = 0;
  int64_t rtx = 0;
  friend bool operator==(const Tally&, const Tally&) = default;
};
inline void PrintTo(const Tally& t, std::ostream* os) {
  *os << "{uploads " << t.uploads << ", requests " << t.requests << ", rtx " << t.rtx << "}";
}
using Sums = std::map<std::pair<std::string, std::string>, Tally>;

// Sums of a report object {KEY: {ENV: {countName, "requests", "rtx"}}}.
inline Sums ReadSums(simdjson::dom::element obj, const char* countName) {
  Sums out;
  for (auto [key, envs] : simdjson::dom::object(obj)) {
    for (auto [env, t] : simdjson::dom::object(envs)) {
      out[{std::string(key), std::string(env)}] = {int64_t(t[countName]), int64_t(t["requests"]), int64_t(t["rtx"])};
    }
  }
  return out;
}

// The same sums without the counts, which differ between the two sides.
inline Sums WithoutCounts(Sums s) {
  for (auto& [k, t] : s) t.uploads = 0;
  return s;
}

// Counts of a report object {NAME: n}.
inline std::map<std::string, int64_t> ReadCounts(simdjson::dom::element obj) {
  std::map<std::string, int64_t> out;
  for (auto [k, v] : simdjson::dom::object(obj)) out[std::string(k)] = int64_t(v);
  return out;
}

struct SimRun {
  int exitCode = -1;
  std::string out, err;  // standard output (the report) and error
  simdjson::dom::parser parser;
  simdjson::dom::element report;
};

// Runs the simulator to its end (it bounds itself; the test's time limit
// bounds the rest) and parses its report.
inline void RunSim(const std::vector<std::string>& args, SimRun& run) {
  std::string cmd = QV_BINARY_DIR "/tools/daemon_sim/daemon_sim";
  for (const auto& a : args) cmd += " '" + a + "'";
  char errPath[] = "/tmp/qv-daemon-sim-err.XXXXXX";
  const int fd = ::mkstemp(errPath);
  ASSERT_GE(fd, 0);
  ::close(fd);
  cmd += std::string(" 2>") + errPath;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
  int status = ::pclose(p);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream errFile(errPath);
  run.err.assign(std::istreambuf_iterator<char>(errFile), {});
  std::remove(errPath);
  if (run.exitCode == 0) {
    ASSERT_EQ(run.parser.parse(run.out).get(run.report), simdjson::SUCCESS) << run.out;
  }
}

// A small document, so that runs stay quick under the sanitizers.
inline const std::vector<std::string> kSmallShape = {
    "--operations", "12", "--errors", "2", "--deprecations", "1", "--histogram-entries", "8", "--trace-frames", "2"};

}  // namespace simreport
