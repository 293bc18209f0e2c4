#include "proxy/crash.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fake_sender.h"
#include "proxy/panic.h"
#include "test_util.h"

namespace proxy {
namespace {

using testutil::CapturedLog;

using testutil::FakeSender;

TEST(CrashReport, SentOncePerRoutineAsJson) {
  CapturedLog log;
  FakeSender fake;
  InstallCrashReporter(fake, "web1 ");
  for (int i = 0; i < 2; ++i)
    EXPECT_THROW(RecoverPanic("crashTestA", [] { throw std::runtime_error("bad <state>"); }), std::runtime_error);
  SetCrashReporter(nullptr);

  auto sent = fake.Calls();
  ASSERT_EQ(sent.size(), 1u);
  const auto& call = sent[0];
  EXPECT_EQ(call.path, "/api/crash");
  EXPECT_EQ(call.headers, (apm::sender::HeaderMap{{"Content-Type", "application/json"}}));
  // Members in order; the time carries nanoseconds and the local offset.
  std::regex shape(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)","msg":"Proxy panic in crashTestA \(.*tests/proxy/crash_test\.cpp:\d+\): bad \\u003cstate\\u003e: .*","apps":null,"server":"web1 ","file":".*tests/proxy/crash_test\.cpp","line":\d+\})re");
  EXPECT_TRUE(std::regex_match(call.body, shape)) << call.body;
  EXPECT_EQ(log.Text().find("Could not submit crash"), std::string::npos);
}

TEST(CrashReport, SendFailureIsLogged) {
  CapturedLog log;
  FakeSender fake([](const FakeSender::Call&) { return std::unexpected(apm::sender::Error("backend unreachable")); });
  InstallCrashReporter(fake, "web1");
  EXPECT_THROW(RecoverPanic("crashTestB", [] { throw std::logic_error("x"); }), std::logic_error);
  SetCrashReporter(nullptr);
  EXPECT_EQ(fake.Calls().size(), 1u);
  EXPECT_NE(log.Text().find("Could not submit crash: backend unreachable\n"), std::string::npos);
}

}  // namespace
}  // namespace proxy
