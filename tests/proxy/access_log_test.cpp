/*
 * Checks the proxy's access log at three levels: the text of a duration, one complete line built
 * from a fixed request, and the lines written while requests pass through the route table inside
 * the logging handler. The last level points the process-wide standard logger at a temporary file
 * and turns its debug mode on, then reads that file back. Because the logger is shared, its
 * descriptor and debug mode must be put back after each test.
 */
#include "proxy/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "apm/util/log.h"
#include "proxy/routes.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// Fractions lose their trailing zeros, and below one second the largest fitting unit is used:
// 12500ns gives 12.5µs. From a minute up, lower units stay even when zero, so 3600s gives 1h0m0s.
TEST(AccessLog, DurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {850ns, "850ns"},
      {1us, "1\xC2\xB5s"},
      {12500ns, "12.5\xC2\xB5s"},
      {1234567ns, "1.234567ms"},
      {1ms, "1ms"},
      {2500ms, "2.5s"},
      {1s, "1s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3723s + 500ms, "1h2m3.5s"},
      {59999999999ns, "59.999999999s"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::FormatDuration(c.d), c.text) << c.d.count();
}

TEST(AccessLog, Line) {
  net::Request r;
  r.remoteAddr = "[::1]:50412";
  r.method = "POST";
  r.path = "/api/crash";
  r.rawQuery = "a=b";
  r.proto = "HTTP/2.0";
  // An unknown length is printed as it stands, giving the -1 after the status in the expected
  // line.
  r.contentLength = -1;
  r.header.Add("user-agent", "Quorvane Profiler Daemon (cp) 1.8.0");
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  // tm_mon counts from zero, so 9 is October.
  tm.tm_mon = 9;
  tm.tm_mday = 3;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 1;
  auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_EQ(proxy::AccessLogLine(r, 0, t, 12500ns),
            "[::1]:50412 - - [3/Oct/2025:09:05:01 +0000] \"POST /api/crash HTTP/2.0\" 0 -1 \"-\" "
            "\"Quorvane Profiler Daemon (cp) 1.8.0\" 12.5\xC2\xB5s\n");
}

class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(log_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0644);
    // Remembers the logger's descriptor so that TearDown can restore it.
    oldFd_ = apm::util::StdLog().Fd();
    apm::util::StdLog().SetFd(fd_);
    apm::util::StdLog().SetDebug(true);
  }
  void TearDown() override {
    // Restored before the close, so the shared logger is never left pointing at a closed
    // descriptor.
    apm::util::StdLog().SetFd(oldFd_);
    ::close(fd_);
    apm::util::StdLog().SetDebug(false);
  }
  std::string Logged() { return testutil::ReadFile(log_); }

  testutil::TempDir dir_;
  std::string log_ = dir_ / "log";
  int fd_ = -1, oldFd_ = -1;
};

TEST_F(AccessLogTest, StatusThroughTheWrapperAndFaults) {
  proxy::Controllers c;
  c.crashController = [](const net::Request&) {
    net::Response w;
    w.status = 202;
    w.body = "{}";
    return w;
  };
  // Leaves the status unset: the client is sent 200, while the log shows the raw 0.
  c.configController = [](const net::Request&) {
    net::Response w;
    w.body = "body without status";
    return w;
  };
  c.claimPartnerController = [](const net::Request&) -> net::Response { throw std::runtime_error("fault"); };
  auto router = proxy::NewRouteTable(c);
  net::Handler h = proxy::HttpLoggingHandler(router->AsHandler());
  auto call = [&](const std::string& path) {
    net::Request r;
    r.method = "GET";
    r.path = path;
    r.proto = "HTTP/1.1";
    r.remoteAddr = "127.0.0.1:1234";
    r.contentLength = 0;
    return h(r).SentStatus();
  };
  EXPECT_EQ(call("/api/crash"), 202);
  EXPECT_EQ(call("/api/config"), 200);
  EXPECT_EQ(call("/nowhere"), 404);
  EXPECT_EQ(call("/api//crash"), 301);
  EXPECT_EQ(call("/api/performance/multipart"), 200);  // a route without its handler yet
  // The exception passes through the logging handler to the caller, yet a line with status 0 is
  // still written for the request.
  EXPECT_THROW(call("/api/daemon-partner-claims"), std::runtime_error);
  std::string log = Logged();
  // Matches whole lines and captures path and status; the clock times and the duration vary
  // between runs, so only their shape is checked.
  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1:1234 - - \[\d{1,2}/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\] "GET (\S+) HTTP/1\.1" (\d+) 0 "-" "" \S+(ns|µs|ms|s)\n)");
  std::vector<std::pair<std::string, std::string>> seen;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    seen.emplace_back((*it)[1], (*it)[2]);
  std::vector<std::pair<std::string, std::string>> want = {{"/api/crash", "202"},
                                                           {"/api/config", "0"},
                                                           {"/nowhere", "404"},
                                                           {"/api//crash", "301"},
                                                           {"/api/performance/multipart", "0"},
                                                           {"/api/daemon-partner-claims", "0"}};
  EXPECT_EQ(seen, want) << log;

  // With debug off the same call must leave the file unchanged.
  apm::util::StdLog().SetDebug(false);
  call("/nowhere");
  EXPECT_EQ(Logged(), log);  // only with -debug
}

}  // namespace
