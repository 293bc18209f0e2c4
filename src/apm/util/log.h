// Line-oriented logs and the clock shared by the proxy and the daemon package.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log_rate.h"

namespace apm::util {

// A log that writes each message as one line, "<prefix>YYYY/MM/DD hh:mm:ss <message>\n",
// with a single write(2) so that concurrent writers, and two logs sharing one
// append-mode file, interleave by whole lines only.
//
// Lines that clients or a failing backend can repeat at will are written with
// LimitedPrint/LimitedPrintf: at most LogRateLimiter's figures per kind, the
// rest counted and told in one line at most once a minute per kind.
class Logger {
 public:
  using Clock = base::LogRateLimiter::Clock;

  Logger(int fd, std::string prefix) : Logger(fd, std::move(prefix), {}, &Clock::now) {}
  Logger(int fd, std::string prefix, base::LogRateLimiter::Figures figures, std::function<Clock::time_point()> now)
      : fd_(fd), prefix_(std::move(prefix)), limiter_(figures), now_(std::move(now)) {}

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

  // Writes one line of `kind`, a string literal naming lines of one sort
  // (never text from outside), unless that kind is over its rate.
  void LimitedPrint(std::string_view kind, std::string_view message) const {
    if (admit(kind)) write(message);
  }
  // The same with the format string as the kind; the arguments are not
  // formatted when the line is held back.
  template <typename... Args>
  void LimitedPrintf(fmt::format_string<Args...> format, Args&&... args) const {
    const fmt::string_view kind = format;
    if (admit(std::string_view(kind.data(), kind.size()))) write(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  bool admit(std::string_view kind) const;
  // Writes the summaries of held-back lines that are due.
  void tellHeldBack(Clock::time_point now) const;
  void write(std::string_view message) const;

  std::atomic<int> fd_;
  std::atomic<bool> debug_{false};
  std::string prefix_;
  mutable base::LogRateLimiter limiter_;
  std::function<Clock::time_point()> now_;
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
