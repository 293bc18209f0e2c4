// Runs the built proxy binary as a child process for start-up tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
  TempDir io;
  // A log file shared between runs: only what this run appends counts.
  const size_t logStart = logFile.empty() ? 0 : ReadFile(logFile).size();
  std::string outPath = io / "out", errPath = io / "err";
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    std::string bin = QV_BINARY_DIR "/quorvane-proxy";
    argv.push_back(bin.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool termSent = false;
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    if (!termSent && !stopWhen.empty() &&
        (ReadFile(errPath).find(stopWhen) != std::string::npos ||
         (!logFile.empty() && ReadFile(logFile).find(stopWhen, logStart) != std::string::npos))) {
      ::kill(pid, SIGTERM);
      termSent = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

}  // namespace testutil
