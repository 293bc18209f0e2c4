// Runs the built proxy binary as a child process for start-up tests.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "test_util.h"

namespace testutil {

struct ProcessResult {
  int exitCode = -1;  // -1: killed by a signal or did not end
  std::string out, err;
};

// Runs the proxy with args. When stopWhen appears in standard error or in
// logFile, the process gets SIGTERM; it is killed after timeout in any case.
inline ProcessResult RunProxy(const std::vector<std::string>& args, const std::string& stopWhen = "",
                              const std::string& logFile = "",
                              std::chrono::seconds timeout = std::chrono::seconds(20)) {
  using namespace std::chrono;
  TempDir io;
  // A log file shared between runs: only what this run appends counts.
  const size_t logStart = logFile.empty() ? 0 : ReadFile(logFile).size();
  const auto deadline = steady_clock::now() + timeout;
  testsupport::ChildProcess proxy(QV_BINARY_DIR "/quorvane-proxy", args,
                                  {.outputFile = io / "out", .errorFile = io / "err"});
  auto stopSeen = [&] {
    return proxy.Errors().find(stopWhen) != std::string::npos ||
           (!logFile.empty() && ReadFile(logFile).find(stopWhen, logStart) != std::string::npos);
  };
  if (!stopWhen.empty() && proxy.WaitUntil(stopSeen, timeout)) proxy.Signal(SIGTERM);
  const int status = proxy.Wait(std::max(milliseconds(0), duration_cast<milliseconds>(deadline - steady_clock::now())));
  proxy.Kill();  // still running at the deadline
  ProcessResult r;
  if (status >= 0 && !proxy.EndedBySignal()) r.exitCode = status;
  r.out = proxy.Log();
  r.err = proxy.Errors();
  return r;
}

}  // namespace testutil
