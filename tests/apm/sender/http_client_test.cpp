#include "apm/sender/http_client.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apm/sender/harness.h"
#include "apm/util/file.h"

namespace apm::sender {
namespace {

using namespace std::chrono_literals;
using testing::BackendSim;
using testing::RefusedPort;
using testing::WaitFor;

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

std::unique_ptr<HttpClient> Client(const BackendSim& sim, long maxIdle) {
  TransportSettings t;
  t.systemRoots = false;
  auto pem = util::ReadWholeFile(sim.certFile());
  EXPECT_TRUE(pem.has_value());
  t.extraRootsPem = pem ? *pem : "";
  t.maxIdleConnections = maxIdle;
  auto c = HttpClient::New(std::move(t), {});
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : nullptr;
}

HttpRequest Post(const std::string& url, std::string_view body) {
  HttpRequest r;
  r.url = url;
  r.body = body;
  return r;
}

// Exchanges waiting on a slow backend cost no thread each, and once they are
// over, only the idle bound's worth of connections stays open.
TEST(HttpClient, ManyExchangesAtOnceShareOneThreadAndLeaveAtMostTheIdleBoundOpen) {
  BackendSim sim;
  sim.setDefault(R"({"delay": 1})");
  auto client = Client(sim, 4);
  ASSERT_NE(client, nullptr);
  const size_t threadsBefore = ThreadsOfThisProcess();
  constexpr int kExchanges = 48;
  const std::string body = "payload";
  std::mutex mu;
  std::vector<int> statuses;
  std::vector<std::string> failures;
  for (int i = 0; i < kExchanges; ++i) {
    client->Start(Post(sim.url() + "/api/performance/proxy", body), [&](HttpResult r) {
      std::lock_guard lk(mu);
      if (r) {
        statuses.push_back(r->status);
      } else {
        failures.push_back(r.error().text);
      }
    });
  }
  // All under way together: the backend holds each for a second.
  ASSERT_TRUE(WaitFor([&] { return client->OpenConnections() >= kExchanges / 2; }, 10s));
  EXPECT_LE(ThreadsOfThisProcess(), threadsBefore);
  EXPECT_GT(client->Active(), 0u);
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard lk(mu);
        return statuses.size() + failures.size() == kExchanges;
      },
      30s));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(failures.empty()) << failures.front();
    for (int s : statuses) EXPECT_EQ(s, 200);
  }
  EXPECT_EQ(client->Active(), 0u);
  EXPECT_LE(client->OpenConnections(), 4u);
}

// Waits between attempts are timers on the transfer thread: a caller who has
// gone ends the wait at once, without the rest of the retries.
TEST(HttpClient, ACallerWhoLeftDuringARetryWaitEndsTheExchange) {
  TransportSettings t;
  InlineRetrySettings retry;
  retry.enabled = true;
  std::atomic<int> attempts{0};
  retry.onAttempt = [&](int, const HttpRequest&) { ++attempts; };
  retry.wait = [](std::chrono::milliseconds) { return std::chrono::milliseconds(20000); };
  auto client = HttpClient::New(std::move(t), std::move(retry));
  ASSERT_TRUE(client.has_value());
  auto gone = std::make_shared<std::atomic<bool>>(false);
  HttpRequest r = Post("http://127.0.0.1:" + std::to_string(RefusedPort()) + "/api/config", "x");
  r.cancelled = [gone] { return gone->load(); };
  std::promise<HttpResult> result;
  (*client)->Start(r, [&](HttpResult res) { result.set_value(std::move(res)); });
  ASSERT_TRUE(WaitFor([&] { return attempts.load() == 1; }));
  std::this_thread::sleep_for(100ms);  // the first attempt has failed: waiting now
  auto f = result.get_future();
  EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
  const auto left = std::chrono::steady_clock::now();
  gone->store(true);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - left, 1s);
  HttpResult res = f.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().text.find("giving up after 1 attempt(s)"), std::string::npos) << res.error().text;
  EXPECT_EQ(attempts.load(), 1);
}

// A client going away ends what it has under way, with a failure each.
TEST(HttpClient, DestroyingTheClientEndsExchangesUnderWay) {
  BackendSim sim;
  sim.setDefault(R"({"action": "hang"})");
  auto client = Client(sim, 4);
  ASSERT_NE(client, nullptr);
  std::promise<HttpResult> result;
  client->Start(Post(sim.url() + "/api/performance/proxy", "x"), [&](HttpResult r) { result.set_value(std::move(r)); });
  ASSERT_TRUE(WaitFor([&] { return client->OpenConnections() == 1; }));
  client.reset();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  HttpResult res = f.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text, "the HTTP client is shutting down");
}

}  // namespace
}  // namespace apm::sender
