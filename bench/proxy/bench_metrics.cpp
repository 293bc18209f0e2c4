// What a scrape of /metrics costs the proxy.
//
//   BM_RenderProxyMetrics   the proxy's own registry rendered, as the
//                           metrics listener does for every scrape, with
//                           10,000 application-environment pairs held by the
//                           orchestrator, 10,000 servers in the configuration
//                           cache and requests counted on every route
//   BM_RenderSeries/N       the renderer alone: one family of N series read
//                           at render time, for the cost per series
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "apm/sender/sender.h"
#include "metrics/metrics.h"
#include "proxy/instance.h"

namespace {

using namespace proxy;

constexpr int kApplications = 100;
constexpr int kEnvironments = 100;  // per application: 10,000 pairs

// Never called: the benchmark sends nothing.
class NoSender final : public apm::sender::Sender {
 public:
  const apm::sender::HttpClient& Client() const override { return *client_; }
  std::expected<std::string, apm::sender::Error> Send(std::string_view, std::string_view,
                                                      const apm::sender::HeaderMap&) override {
    return std::string("{}");
  }

 private:
  std::unique_ptr<apm::sender::HttpClient> client_ = std::move(*apm::sender::HttpClient::New({}, {}));
};

Instance& Loaded() {
  static Instance* proxy = [] {
    auto* p = new Instance(Config{}, std::make_unique<NoSender>());
    // The orchestrator's loop is not started: its state may be filled from here.
    for (int a = 0; a < kApplications; ++a) {
      for (int e = 0; e < kEnvironments; ++e) {
        MeasurementsOrchestrationTask task;
        task.ApiKey = "application-key-" + std::to_string(a);
        auto md = std::make_shared<apm::records::AggregatedMeasurementsMap>();
        md->Environment = "environment-" + std::to_string(e);
        task.Metadata = md;
        p->orchestrator.getOrCreateEnvironment(task, p->orchestrator.getOrCreateApplication(task));
        p->configs.Store("server-" + std::to_string(a * kEnvironments + e), {});
      }
    }
    for (std::string_view route : kCountedRoutes) {
      for (int status : {200, 400, 404, 500, 503}) p->metrics.requests.Count(route, status, 1000);
    }
    return p;
  }();
  return *proxy;
}

void BM_RenderProxyMetrics(benchmark::State& state) {
  Instance& proxy = Loaded();
  if (proxy.orchestrator.PairsKnown() != size_t{kApplications} * kEnvironments) {
    state.SkipWithError("the pairs were not made");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = proxy.metrics.registry.Render();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["pairs"] = static_cast<double>(proxy.orchestrator.PairsKnown());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderProxyMetrics)->Unit(benchmark::kMicrosecond);

void BM_RenderSeries(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<std::string> values;
  for (size_t i = 0; i < n; ++i) values.push_back("value-" + std::to_string(i));
  metrics::Registry r("bench_");
  r.AddRead(metrics::Registry::Type::kGauge, "series", "One family of many series.", {{"label", values}},
            [](std::span<double> v) {
              for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
            });
  std::string out;
  for (auto _ : state) {
    out.clear();
    r.RenderTo(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RenderSeries)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
