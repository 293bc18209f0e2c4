// A fleet of a thousand application-environment pairs through the built proxy
// (with a short minute) to the load backend simulator: every request the
// daemons had answered 200 reaches the backend, as the proxy's ledger also
// says, and each minute's submissions arrive spread over the first half of
// the minute, not at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "apm/sender/harness.h"
#include "metrics_scrape.h"
#include "short_tick_proxy.h"
#include "sim_backend.h"
#include "tools/sim_report.h"

namespace {

using namespace std::chrono_literals;
using apm::sender::testing::ChildProcess;
using apm::sender::testing::PlainHttp;
using apm::sender::testing::WaitFor;
using namespace simreport;

// backend_load keeping each request's metadata (path and arrival time).
struct LoadBackend {
  std::string dir;
  std::unique_ptr<ChildProcess> process;
  simdjson::dom::parser parser;
  int64_t port = 0, control = 0;

  LoadBackend() {
    char tmpl[] = "/tmp/qv_fleet_XXXXXX";
    dir = ::mkdtemp(tmpl);
    process = std::make_unique<ChildProcess>(std::vector<std::string>{QV_BINARY_DIR "/tools/backend_load/backend_load",
                                                                      "--cert-dir", dir, "--record", "meta",
                                                                      "--max-records", "100000"});
    simdjson::dom::element start = parser.parse(process->firstLine());
    port = int64_t(start["port"]);
    control = int64_t(start["control_port"]);
  }
  ~LoadBackend() {
    process.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Parsed control answers; valid until the next call.
  simdjson::dom::element Get(const std::string& path) {
    return parser.parse(PlainHttp("GET", "http://127.0.0.1:" + std::to_string(control) + path).body);
  }
};

// Arrival times split where nothing arrived for longer than `gap`.
std::vector<std::vector<double>> Clusters(std::vector<double> times, double gap) {
  std::sort(times.begin(), times.end());
  std::vector<std::vector<double>> out;
  for (double t : times) {
    if (out.empty() || t - out.back().back() > gap) out.emplace_back();
    out.back().push_back(t);
  }
  return out;
}

TEST(FleetE2E, AThousandPairsArriveWholeAndEachMinuteSpreadOverItsWindow) {
  constexpr int kApps = 500, kEnvs = 2, kPairs = kApps * kEnvs;
  constexpr auto kTick = 10000ms;  // the submissions' window is half of it
  LoadBackend backend;
  const uint16_t metricsPort = e2e::FreePort();
  e2e::ShortTickProxy proxy("https://127.0.0.1:" + std::to_string(backend.port), kTick, "fleet-proxy",
                            {"-metrics-listen", "127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_TRUE(WaitFor([&] { return e2e::Accepts(proxy.port()); }, 15s)) << proxy.LogTail();

  // One server per pair, each uploading once a proxy minute, as daemons do.
  std::vector<std::string> args = {"--url",
                                   "https://127.0.0.1:" + std::to_string(proxy.port()),
                                   "--insecure",
                                   "--timeout",
                                   "30",
                                   "--servers",
                                   std::to_string(kPairs),
                                   "--apps",
                                   std::to_string(kApps),
                                   "--envs",
                                   std::to_string(kEnvs),
                                   "--apps-per-server",
                                   "1",
                                   "--interval",
                                   "10",
                                   "--duration",
                                   "31",
                                   "--concurrency",
                                   "32",
                                   "--connections",
                                   "4"};
  args.insert(args.end(), kSmallShape.begin(), kSmallShape.end());
  SimRun run;
  RunSim(args, run);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(int64_t(run.report["uploads"]["failed"]), 0) << run.out;
  const Sums sent = ReadSums(run.report["sent"], "uploads");
  ASSERT_EQ(sent.size(), static_cast<size_t>(kPairs));

  Sums received;
  WaitFor(
      [&] {
        received = ReadSums(backend.Get("/sums")["received"], "submissions");
        return WithoutCounts(received) == WithoutCounts(sent);
      },
      30s);
  EXPECT_EQ(WithoutCounts(received), WithoutCounts(sent)) << proxy.LogTail();
  EXPECT_EQ(int64_t(backend.Get("/sums")["undecodable"]), 0);

  // The ledger: everything accepted was submitted, once the last answers
  // are handled.
  const auto sentRequests = static_cast<double>(e2e::TotalRequests(sent));
  const std::optional<e2e::LedgerFigures> ledger = e2e::ScrapeSettledLedger(metricsPort, sentRequests, 10s);
  EXPECT_TRUE(ledger) << "no ledger on the metrics listener\n" << proxy.LogTail();
  if (ledger) {
    EXPECT_EQ(ledger->accepted, sentRequests) << testing::PrintToString(*ledger);
    EXPECT_EQ(ledger->submitted, static_cast<double>(e2e::TotalRequests(received)));
    EXPECT_EQ(ledger->Lost(), 0) << testing::PrintToString(*ledger);
    EXPECT_EQ(ledger->held, 0);
  }

  // A minute's flush sends one submission per pair. Within one, arrivals are
  // milliseconds apart; between two, the second half of the minute is quiet.
  std::vector<double> arrivals;
  for (auto r : backend.Get("/requests").get_array()) {
    if (std::string_view(r["path"].get_string()) == "/api/performance/proxy") arrivals.push_back(double(r["time"]));
  }
  const double window = std::chrono::duration<double>(kTick).count() / 2;
  // The first cluster also holds the first minute's forwards (every server
  // new), which come as the daemons upload.
  const auto clusters = Clusters(arrivals, 2.0);
  int flushes = 0;
  for (size_t i = 1; i < clusters.size(); ++i) {
    // A flush's submissions: one per pair seen so far (the first flushes may
    // miss pairs whose first upload came late).
    const auto& c = clusters[i];
    if (c.size() < static_cast<size_t>(kPairs) * 9 / 10) continue;
    ++flushes;
    const double span = c.back() - c.front();
    // Spread over the window (all at once would take a fraction of it), and
    // the last one out within it (plus the time to send it).
    EXPECT_GT(span, window / 2) << c.size() << " submissions";
    EXPECT_LT(span, window + 2.5) << c.size() << " submissions";
  }
  EXPECT_GE(flushes, 2) << arrivals.size() << " submissions in " << clusters.size() << " clusters";
}

}  // namespace
