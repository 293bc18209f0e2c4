// Line-oriented logs and the clock shared by the proxy and the daemon package.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace apm::util {

// A log that writes each message as one line, "<prefix>YYYY/MM/DD hh:mm:ss <message>\n",
// with a single write(2) so that concurrent writers, and two logs sharing one
// append-mode file, interleave by whole lines only.
class Logger {
 public:
  Logger(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}

  // Redirects the log; done during start-up only, before other threads log.
  void SetFd(int fd) { fd_.store(fd, std::memory_order_release); }
  int Fd() const { return fd_.load(std::memory_order_acquire); }

  // Whether the program's debug lines are written (-debug); set during start-up.
  void SetDebug(bool on) { debug_.store(on, std::memory_order_relaxed); }
  bool Debug() const { return debug_.load(std::memory_order_relaxed); }

  // Writes one line; a line feed is added when the message lacks one.
  void Print(std::string_view message) const;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::atomic<int> fd_;
  std::atomic<bool> debug_{false};
  std::string prefix_;
};

// The standard log: standard error until start-up points it at the log file.
Logger& StdLog();

// The levelled log of the shared package. Its verbosity stays 0, so level 0
// is always written and higher levels never.
inline constexpr int kVerbosity = 0;

template <typename... Args>
void logMsg(int level, fmt::format_string<Args...> format, Args&&... args) {
  if (level <= kVerbosity) StdLog().Printf(format, std::forward<Args>(args)...);
}

// The current time in UTC.
std::chrono::system_clock::time_point UTCNow();

// "YYYY/MM/DD hh:mm:ss " in local time, the prefix of every log line.
std::string LocalLogStamp(std::chrono::system_clock::time_point t);

}  // namespace apm::util
