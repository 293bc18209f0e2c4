#include "apm/util/log.h"

#include <unistd.h>
#include <cerrno>
#include <ctime>

namespace apm::util {

std::string LocalLogStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Logger::Print(std::string_view message) const {
  // Every line gives held-back ones a chance to be told, so that a flood that
  // stopped is still reported (the orchestrator writes a line every minute).
  tellHeldBack(now_());
  write(message);
}

bool Logger::admit(std::string_view kind) const {
  const auto now = now_();
  const bool ok = limiter_.Admit(kind, now);
  tellHeldBack(now);
  return ok;
}

void Logger::tellHeldBack(Clock::time_point now) const {
  limiter_.Summaries(now, [this](std::string_view kind, uint64_t n) {
    while (!kind.empty() && (kind.back() == '\n' || kind.back() == ' ')) kind.remove_suffix(1);
    constexpr size_t kShown = 80;
    write(fmt::format("suppressed {} log {} like: {}", n, n == 1 ? "line" : "lines", kind.substr(0, kShown)));
  });
}

void Logger::write(std::string_view message) const {
  std::string line;
  line.reserve(prefix_.size() + 20 + message.size() + 1);
  line += prefix_;
  line += LocalLogStamp(std::chrono::system_clock::now());
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  int fd = Fd();
  const char* p = line.data();
  size_t left = line.size();
  // One write is one line for regular files opened with O_APPEND and for pipes
  // below PIPE_BUF; the loop only matters for huge lines on a pipe or terminal.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

Logger& StdLog() {
  static Logger log(STDERR_FILENO, "");
  return log;
}

std::chrono::system_clock::time_point UTCNow() { return std::chrono::system_clock::now(); }

}  // namespace apm::util
