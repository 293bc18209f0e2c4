#include "proxy/controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "apm/util/log.h"
#include "proxy/config.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

TEST(Controller, DurationText) {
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

TEST(Controller, AccessLogLine) {
  net::Request r;
  r.remoteAddr = "[::1]:50412";
  r.method = "POST";
  r.path = "/api/crash";
  r.rawQuery = "a=b";
  r.proto = "HTTP/2.0";
  r.contentLength = -1;
  r.header.Add("user-agent", "Quorvane Profiler Daemon (cp) 1.8.0");
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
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

TEST(Controller, DaemonVersion) {
  struct Case {
    const char* ua;
    const char* version;
  } cases[] = {
      {"Quorvane Profiler Daemon (cp) 1.8.0", "1.8.0"},
      {"Varno Profiler Daemon (cp)/0.9.1", "0.9.1"},
      {"curl/7.88.1", ""},
      {"", ""},
      {"Quorvane Profiler Daemon (cp)", ""},
      {"Varno Profiler Daemon (cp)", ""},
      {"xxQuorvane Profiler Daemon (cp) 1.8.0", ") 1.8.0"},  // cut at the fixed offset
      {"Quorvane Profiler Daemon (cp) Varno Profiler Daemon (cp) 2",
       "p) Varno Profiler Daemon (cp) 2"},  // legacy prefix wins: offset 27,
  };
  for (const auto& c : cases) {
    net::Request r;
    if (*c.ua) r.header.Add("User-Agent", c.ua);
    EXPECT_EQ(proxy::getDaemonVersion(r), c.version) << c.ua;
  }
}

TEST(Controller, ErrorResponse) {
  EXPECT_EQ(proxy::ErrorResponseBody(400, "Metadata not provided."),
            "{\"msg\":\"Metadata not provided.\",\"status\":400}\n");
  EXPECT_EQ(proxy::ErrorResponseBody(500, "a<b>&\"c\"\\\n\x01\xff\xe2\x80\xa8"),
            "{\"msg\":\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\\\\\n\\u0001\\ufffd\\u2028\",\"status\":500}\n");
  net::BufferedResponse w;
  proxy::sendErrorResponse(w, 400, "x");
  w.Finish();
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.FinalHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  net::BufferedResponse json;
  json.Header().Set("Content-Type", "application/json; charset=UTF-8");
  proxy::sendErrorResponse(json, 500, "y");
  json.Finish();
  EXPECT_EQ(json.FinalHeader().Get("Content-Type"), "application/json; charset=UTF-8");
}

class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(log_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0644);
    oldFd_ = apm::util::StdLog().Fd();
    apm::util::StdLog().SetFd(fd_);
    apm::util::StdLog().SetDebug(true);
  }
  void TearDown() override {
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
  c.crashController = [](net::ResponseWriter& w, const net::Request&) {
    w.WriteHeader(202);
    w.Write("{}");
  };
  c.configController = [](net::ResponseWriter& w, const net::Request&) { w.Write("body without status"); };
  c.claimPartnerController = [](net::ResponseWriter&, const net::Request&) { throw std::runtime_error("fault"); };
  auto router = proxy::NewRouteTable(c);
  net::Handler h = proxy::HttpLoggingHandler(router->AsHandler());
  auto call = [&](const std::string& path) {
    net::Request r;
    r.method = "GET";
    r.path = path;
    r.proto = "HTTP/1.1";
    r.remoteAddr = "127.0.0.1:1234";
    r.contentLength = 0;
    net::BufferedResponse w;
    h(w, r);
    return w.Status();
  };
  EXPECT_EQ(call("/api/crash"), 202);
  EXPECT_EQ(call("/api/config"), 200);
  EXPECT_EQ(call("/nowhere"), 404);
  EXPECT_EQ(call("/api//crash"), 301);
  EXPECT_EQ(call("/api/performance/multipart"), 200);  // a route without its handler yet
  EXPECT_THROW(call("/api/daemon-partner-claims"), std::runtime_error);
  std::string log = Logged();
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

  apm::util::StdLog().SetDebug(false);
  call("/nowhere");
  EXPECT_EQ(Logged(), log);  // only with -debug
}

}  // namespace
