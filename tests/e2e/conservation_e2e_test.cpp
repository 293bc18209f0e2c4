// Conservation end to end: many simulated daemons upload through the built
// proxy (with a short minute) to the backend simulator over several minutes;
// for every application and environment, the sums of "requests" and "rtx"
// that the daemons had answered 200 must be what the backend received, over
// the forwarded first uploads of new servers and the minute submissions; and
// the proxy's ledger, read from its metrics listener, must say the same:
// every request accepted was submitted, none lost, none still held.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "apm/sender/harness.h"
#include "metrics_scrape.h"
#include "short_tick_proxy.h"
#include "sim_backend.h"
#include "tools/sim_report.h"

namespace {

using namespace std::chrono_literals;
using apm::sender::testing::WaitFor;
using namespace simreport;

TEST(ConservationE2E, WhatTheDaemonsSentIsWhatTheBackendReceived) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Several servers per application and environment, uploads spread over
  // three to four short minutes, new servers forwarded in the first one.
  const Case cases[] = {
      {"HTTP/2",
       {"--http2", "--servers", "12", "--apps", "4", "--envs", "3", "--apps-per-server", "2", "--rate", "40",
        "--duration", "3.5", "--concurrency", "16", "--variants", "2"}},
      {"HTTP/1.1",
       {"--http1.1", "--servers", "8", "--apps", "3", "--envs", "2", "--apps-per-server", "3", "--rate", "25",
        "--duration", "3", "--concurrency", "4", "--varied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::SimBackend backend;
    const uint16_t metricsPort = e2e::FreePort();
    e2e::ShortTickProxy proxy(backend.Url(), 1000ms, "conservation-proxy",
                              {"-metrics-listen", "127.0.0.1:" + std::to_string(metricsPort)});
    ASSERT_TRUE(WaitFor([&] { return e2e::Accepts(proxy.port()); }, 15s)) << proxy.LogTail();

    std::vector<std::string> args = {"--url", "https://127.0.0.1:" + std::to_string(proxy.port()), "--insecure",
                                     "--timeout", "20"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), kSmallShape.begin(), kSmallShape.end());
    SimRun run;
    RunSim(args, run);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // An upload that was not answered 200 may or may not have been taken:
    // the check needs every one answered.
    ASSERT_EQ(int64_t(run.report["uploads"]["failed"]), 0) << run.out;
    const Sums sent = ReadSums(run.report["sent"], "uploads");
    ASSERT_FALSE(sent.empty());

    // The last uploads reach the backend with the next minute's submissions.
    Sums received;
    WaitFor(
        [&] {
          received = ReadSums(backend.Sums()["received"], "submissions");
          return WithoutCounts(received) == WithoutCounts(sent);
        },
        20s);
    EXPECT_EQ(WithoutCounts(received), WithoutCounts(sent)) << proxy.LogTail();

    simdjson::dom::element sums = backend.Sums();
    EXPECT_EQ(ReadSums(sums["refused"], "submissions"), Sums{});
    EXPECT_EQ(int64_t(sums["undecodable"]), 0);
    // Proof that the data went through several minutes, not one forward each.
    for (const auto& [k, t] : received) EXPECT_GE(t.uploads, 3) << k.first << " " << k.second;

    // The ledger settles a submission once its answer is handled, a moment
    // after the backend counted it.
    const auto sentRequests = static_cast<double>(e2e::TotalRequests(sent));
    const std::optional<e2e::LedgerFigures> ledger = e2e::ScrapeSettledLedger(metricsPort, sentRequests, 10s);
    ASSERT_TRUE(ledger) << "no ledger on the metrics listener\n" << proxy.LogTail();
    EXPECT_GT(sentRequests, 0);
    EXPECT_EQ(ledger->accepted, sentRequests) << testing::PrintToString(*ledger);
    EXPECT_EQ(ledger->submitted, static_cast<double>(e2e::TotalRequests(received)));
    EXPECT_EQ(ledger->submitted, ledger->accepted);
    EXPECT_EQ(ledger->Lost(), 0) << testing::PrintToString(*ledger);
    EXPECT_EQ(ledger->held, 0);
  }
}

}  // namespace
