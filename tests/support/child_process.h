// A program run as a child process by the tests: its output in a file, every
// wait bounded in time, and killed and reaped when the object goes away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

struct ChildOptions {
  // Standard output, and standard error too unless errorFile is set.
  std::string outputFile;
  std::string errorFile = {};
  // Set in the child's environment, over what it inherits.
  std::vector<std::pair<std::string, std::string>> env = {};
};

inline std::string FileContent(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ChildProcess {
 public:
  ChildProcess(const std::string& binary, const std::vector<std::string>& args, ChildOptions options)
      : options_(std::move(options)) {
    // Everything the child needs is built before the fork: the test process
    // has threads, so the child may only call async-signal-safe functions.
    std::vector<std::string> argStrings{binary};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : options_.env) replaced |= entry.starts_with(name + "=");
      if (!replaced) envStrings.emplace_back(entry);
    }
    for (const auto& [name, value] : options_.env) envStrings.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int out = OpenForChild(options_.outputFile);
    int err = out;
    if (!options_.errorFile.empty()) {
      try {
        err = OpenForChild(options_.errorFile);
      } catch (...) {
        ::close(out);
        throw;
      }
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    const int forkErrno = errno;
    ::close(out);
    if (err != out) ::close(err);
    if (pid_ < 0) throw std::system_error(forkErrno, std::generic_category(), "fork");
  }
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The output file as it is now (standard output and, unless kept apart,
  // standard error).
  std::string Log() const { return FileContent(options_.outputFile); }
  // Standard error's own file, or the shared output file.
  std::string Errors() const { return options_.errorFile.empty() ? Log() : FileContent(options_.errorFile); }
  // The log's last bytes, for failure messages.
  std::string LogTail(size_t bytes = 4000) const {
    std::string s = Log();
    return s.size() > bytes ? "..." + s.substr(s.size() - bytes) : s;
  }

  // Whether the child has ended. A child that has ended but not been waited
  // for stays a zombie, so its pid cannot go to another process meanwhile.
  bool Ended() const {
    if (reaped_) return true;
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  // Polls done() until it holds (true) or limit passes or the child ends
  // without it (false; done() gets one look after the end).
  template <class Done>
  bool WaitUntil(Done done, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      const bool ended = Ended();
      if (done()) return true;
      if (ended || std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, limit);
  }

  // Does nothing once the child has been waited for.
  void Signal(int sig) const {
    if (!reaped_) ::kill(pid_, sig);
  }

  // Exit status, 128 + the signal when a signal ended it, or -1 when still
  // running after limit.
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!reaped_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        Reaped(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exitStatus_;
  }
  // Whether a signal ended the child (after a Wait that returned its status).
  bool EndedBySignal() const { return reaped_ && bySignal_; }

  // Ends the child now, if it still runs, and reaps it.
  void Kill() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) Reaped(status);
  }

 private:
  static int OpenForChild(const std::string& path) {
    // Close-on-exec here keeps it out of other children; dup2 clears the flag
    // on the copy this child keeps.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    return fd;
  }
  void Reaped(int status) {
    reaped_ = true;
    bySignal_ = WIFSIGNALED(status);
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  ChildOptions options_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool bySignal_ = false;
  int exitStatus_ = -1;
};

}  // namespace testsupport
