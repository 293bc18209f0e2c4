#include "proxy/crash.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "test_util.h"

namespace proxy {
namespace {

using testutil::CapturedLog;

// Records what would go to the backend; fails on demand.
class FakeSender : public apm::sender::Sender {
 public:
  const apm::sender::HttpClient& Client() const override { return *client_; }
  void Encode(std::string&, std::string_view) const override {}
  apm::sender::MultipartBody GenerateMultipartBody(std::string_view, const apm::sender::PartMap&, bool) const override {
    return {};
  }
  std::expected<std::string, apm::sender::Error> Send(std::string_view payload, std::string_view path,
                                                      const apm::sender::HeaderMap& headers) override {
    sent.push_back({std::string(payload), std::string(path), headers});
    if (fail) return std::unexpected(apm::sender::Error("backend unreachable"));
    return "";
  }

  struct Call {
    std::string body, path;
    apm::sender::HeaderMap headers;
  };
  std::vector<Call> sent;
  bool fail = false;

 private:
  std::unique_ptr<apm::sender::HttpClient> client_ = std::move(*apm::sender::HttpClient::New({}, {}));
};

TEST(CrashReport, SentOncePerRoutineAsJson) {
  CapturedLog log;
  FakeSender fake;
  conf.Hostname = "web1 ";
  InstallCrashReporter(fake);
  for (int i = 0; i < 2; ++i)
    EXPECT_THROW(RecoverPanic("crashTestA", [] { throw std::runtime_error("bad <state>"); }), std::runtime_error);
  SetCrashReporter(nullptr);

  ASSERT_EQ(fake.sent.size(), 1u);
  const auto& call = fake.sent[0];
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
  FakeSender fake;
  fake.fail = true;
  InstallCrashReporter(fake);
  EXPECT_THROW(RecoverPanic("crashTestB", [] { throw std::logic_error("x"); }), std::logic_error);
  SetCrashReporter(nullptr);
  EXPECT_EQ(fake.sent.size(), 1u);
  EXPECT_NE(log.Text().find("Could not submit crash: backend unreachable\n"), std::string::npos);
}

}  // namespace
}  // namespace proxy
