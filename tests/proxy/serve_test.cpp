#include "proxy/serve.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fake_sender.h"
#include "net/tls_peer.h"
#include "proxy/instance.h"
#include "test_util.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;

// The proxy's own HTTPS server (its routes, access log and log lines) on a
// loopback port, with the time limits a test gives it.
class ServeTest : public ::testing::Test {
 protected:
  void Start(ServeSettings settings) {
    Config conf;
    conf.Hostname = "proxy-host";
    proxy_ = std::make_unique<Instance>(conf, std::make_unique<testutil::FakeSender>());
    router_ = NewRouteTable(proxy_->controllers());
    settings.address = "127.0.0.1:0";
    settings.certFile = certs_.cert;
    settings.keyFile = certs_.key;
    auto s = net::Server::Listen(HttpsServerOptions(*router_, settings));
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    serving_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Close();
      serving_.join();
      for (int i = 0; i < 500 && server_->BusyHandlers() > 0; ++i) std::this_thread::sleep_for(10ms);
      server_.reset();
    }
    std::filesystem::remove_all(certs_.dir);
  }

  testutil::CapturedLog log_;
  testpeer::CertFiles certs_ = testpeer::MakeCert();
  std::unique_ptr<Instance> proxy_;
  std::unique_ptr<net::Router> router_;
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

// A measurements upload whose body stops coming is answered as a body cut
// short always was (400 "Request is not multipart."), and the log says why:
// the body did not come within the read time limit.
TEST_F(ServeTest, UploadWhoseBodyDoesNotArriveInTimeIsLoggedAsSuch) {
  ServeSettings settings;
  settings.readTimeout = 300ms;
  Start(settings);
  testpeer::TlsClient c(server_->Port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(
      c.Send("POST /api/performance/multipart HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=xx\r\n"
             "Content-Length: 1000\r\n\r\n--xx\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{}"));
  const std::string answer = c.ReadAll(3s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nContent-Type: application/json; charset=UTF-8\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"msg\":\"Request is not multipart.\",\"status\":400}\n")) << answer;
  const std::string log = log_.Text();
  EXPECT_NE(log.find("http: request body not received within 300ms from 127.0.0.1:"), std::string::npos) << log;
}

}  // namespace
}  // namespace proxy
