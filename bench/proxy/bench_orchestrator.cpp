// The orchestrator at the minute's tick, at the scale of a large site: 1,000
// application-environments fed by 10,000 servers.
//
//   BM_Flush      how long the loop is held by the flush (detaching every
//                 environment and handing it to the submission starter);
//                 the submissions themselves run on their own threads
//   BM_MinuteRss  resident memory once the minute's uploads are merged,
//                 against the JSON size of everything held for the minute
//   BM_SustainedRate/P   uploads per second the running orchestrator takes
//                 from a queue kept full by a producer thread (as request
//                 tasks keep it under overload), on bench_decode's payload P
//   BM_OneThread/P the same task path called in a loop on one thread, with
//                 no queue
//   BM_DecodeAndMerge/P  bench_decode's benchmark of that name (decodePayload
//                 and Merge into one running aggregate), the single-thread
//                 rate the loop is measured against: here as well, so that
//                 --benchmark_enable_random_interleaving runs all three
//                 through the same spells of a shared machine's speed
//
// Every upload goes through the orchestrator's own task path (decode, merge,
// server record kept).
#include <unistd.h>

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "apm/util/codec.h"
#include "apm/util/log.h"
#include "decode_into.h"
#include "proxy/aggregates.h"
#include "proxy/config_cache.h"
#include "proxy/orchestrator.h"
#include "proxy/task_starter.h"
#include "upload_generator.h"

namespace {

using namespace proxy;

constexpr int kApplications = 100;
constexpr int kEnvironments = 10;  // per application
constexpr int kServers = 10;       // per application-environment

int64_t RssBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A small upload per application (the site's applications are many, so each
// is modest), and one server record per server.
struct Minute {
  std::vector<std::string> keys;
  std::vector<std::string> payloads;
  std::vector<ServerRecord> servers;  // kEnvironments * kServers per application, reused across applications
  int64_t jsonBytes = 0;              // of everything the orchestrator holds once all is merged
};

const Minute& TheMinute() {
  static const Minute m = [] {
    Minute m;
    apm::bench::UploadShape shape;
    shape.operations = 20;
    shape.errors = 5;
    shape.deprecations = 2;
    for (int a = 0; a < kApplications; ++a) {
      shape.seed = 1 + static_cast<uint64_t>(a);
      apm::bench::Upload up = apm::bench::GenerateUpload(shape);
      m.keys.push_back(up.apiKey + "-" + std::to_string(a));
      up = apm::bench::GenerateUpload(shape);
      // Re-key the document so that each application has its own key.
      std::string json = up.json;
      json.replace(json.find(up.apiKey), up.apiKey.size(), m.keys.back());
      std::string payload;
      apm::util::AppendGzipBase64(payload, json);
      m.payloads.push_back(std::move(payload));
    }
    for (int e = 0; e < kEnvironments; ++e)
      for (int s = 0; s < kServers; ++s) {
        auto md = std::make_shared<apm::records::AggregatedMeasurementsMap>();
        md->Server = "web-" + std::to_string(e) + "-" + std::to_string(s);
        md->Environment = "env-" + std::to_string(e);
        md->Requests = 1000;
        md->Apps.emplace();
        md->Variables.emplace(std::map<std::string, std::string>{{"php", "8.3.1"}, {"dv", "1.8.0"}});
        m.servers.push_back(md);
      }
    return m;
  }();
  return m;
}

// The benchmarks' stand-ins for the instance's cache, counters and starter.
struct Wiring {
  proxy::ConfigCache configs;
  proxy::ProxyDebugInfo debugInfo;
  TaskStarter starter;
};

// Every server the minute names (its per-application copies) known to the backend.
void MakeKnown(Wiring& w, const Minute& m) {
  for (int a = 0; a < kApplications; ++a)
    for (const auto& s : m.servers) w.configs.Store(s->Server + "-" + std::to_string(a), {});
}

// Feeds one minute: every server uploads for every application of its environment.
void Feed(Orchestrator& o, const Minute& m) {
  for (int a = 0; a < kApplications; ++a)
    for (const auto& server : m.servers) {
      MeasurementsOrchestrationTask t;
      t.ApiKey = m.keys[a];
      t.data = std::make_shared<const std::string>(m.payloads[a]);
      // Each application-environment gets its own record per server, so that
      // 100 applications x 100 server records make the 10,000 servers.
      auto md = std::make_shared<apm::records::AggregatedMeasurementsMap>(*server);
      md->Server += "-" + std::to_string(a);
      t.Metadata = md;
      o.ProcessMeasurementsOrchestrationTask(t);
    }
}

OrchestratorOptions Options(Wiring& w) {
  OrchestratorOptions o;
  // The product's starter; the submissions only drop what they are handed.
  // They start 1 ms apart instead of 50 so that an iteration does not wait
  // 50 s for the last one; the flush itself does the same work either way.
  o.start = [&w](OrchestratorOptions::Jobs jobs) { w.starter.StartPrepared(std::move(jobs)); };
  o.submit = [](const std::string&, ServerMap, AggregateMap, Held) -> Job { return [](TaskStarter::Slot) {}; };
  o.submitNewServer = [](const std::string&, std::shared_ptr<const std::string>, ServerRecord, Held,
                         TaskStarter::Slot) {};
  o.submissionSpacing = std::chrono::milliseconds(1);
  return o;
}

void BM_Flush(benchmark::State& state) {
  apm::util::StdLog().SetFd(-1);
  const Minute& m = TheMinute();
  Wiring w;
  MakeKnown(w, m);
  Orchestrator o(Options(w), w.configs, w.debugInfo);
  for (auto _ : state) {
    state.PauseTiming();
    Feed(o, m);
    state.ResumeTiming();
    o.Flush();
    state.PauseTiming();
    w.starter.WaitIdle(std::chrono::seconds(600));
    state.ResumeTiming();
  }
  state.counters["environments"] = kApplications * kEnvironments;
  state.counters["servers"] = kApplications * kEnvironments * kServers;
}
BENCHMARK(BM_Flush)->Unit(benchmark::kMillisecond)->Iterations(5);

// The flush's hold on the loop for a fleet of N application-environments,
// each with one merged aggregate and two server records: what grows with N
// is the detaching and the hand-over of N jobs (start delays included).
void BM_FlushPairs(benchmark::State& state) {
  apm::util::StdLog().SetFd(-1);
  const auto pairs = static_cast<int>(state.range(0));
  const Minute& m = TheMinute();
  Wiring w;
  Orchestrator o(Options(w), w.configs, w.debugInfo);
  o.Stop();          // the loop is not needed: Flush is called here
  w.starter.Stop();  // the jobs are counted, not run
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < pairs; ++i) {
      Environment& env =
          o.Applications[m.keys[static_cast<size_t>(i) % m.keys.size()]].Environments["env-" + std::to_string(i)];
      env.Measurements = FreshAggregate();
      for (int s = 0; s < 2; ++s) {
        const ServerRecord& record = m.servers[static_cast<size_t>(i * 2 + s) % m.servers.size()];
        env.Servers.insert_or_assign(record->Server + "-" + std::to_string(i), record);
      }
    }
    state.ResumeTiming();
    o.Flush();
  }
  state.counters["environments"] = pairs;
}
BENCHMARK(BM_FlushPairs)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MinuteRss(benchmark::State& state) {
  apm::util::StdLog().SetFd(-1);
  const Minute& m = TheMinute();
  Wiring w;
  MakeKnown(w, m);
  for (auto _ : state) {
    const int64_t before = RssBytes();
    Orchestrator o(Options(w), w.configs, w.debugInfo);
    Feed(o, m);
    const int64_t after = RssBytes();
    // The JSON of what is held: every aggregate and every server record.
    int64_t json = 0;
    for (auto& [key, app] : o.Applications)
      for (auto& [name, env] : app.Environments) {
        env.Measurements->ExportHistograms();
        json += static_cast<int64_t>(apm::json::Encode(*env.Measurements)->size());
        for (const auto& [server, record] : env.Servers)
          json += static_cast<int64_t>(apm::json::Encode(*record)->size());
      }
    state.counters["rss_MiB"] = static_cast<double>(RssBytes()) / (1 << 20);
    state.counters["growth_MiB"] = static_cast<double>(after - before) / (1 << 20);
    state.counters["json_MiB"] = static_cast<double>(json) / (1 << 20);
    state.counters["budget_MiB"] = 64 + 3 * static_cast<double>(json) / (1 << 20);
  }
}
BENCHMARK(BM_MinuteRss)->Unit(benchmark::kMillisecond)->Iterations(1);

// One server with a cached configuration uploading bench_decode's payload.
struct Steady {
  apm::bench::Upload up;
  ServerRecord server;
  Steady(Wiring& wiring, bool varied)
      : up(varied ? apm::bench::GenerateUpload(apm::bench::VariedShape()) : apm::bench::GenerateUpload()) {
    auto md = std::make_shared<apm::records::AggregatedMeasurementsMap>();
    md->Server = "web-1";
    md->Environment = "production";
    md->Requests = 1000;
    md->Apps.emplace();
    server = md;
    wiring.configs.Store(md->Server, {});
  }
  std::unique_ptr<MeasurementsOrchestrationTask> Task() const {
    auto t = std::make_unique<MeasurementsOrchestrationTask>();
    t->ApiKey = up.apiKey;
    t->data = std::make_shared<const std::string>(up.payload);
    t->Metadata = server;
    return t;
  }
};

void BM_SustainedRate(benchmark::State& state, bool varied) {
  apm::util::StdLog().SetFd(-1);
  Wiring w;
  Steady steady(w, varied);
  Orchestrator o(Options(w), w.configs, w.debugInfo);
  o.Start();
  // Once the queue is full, each send returns when the loop has taken a task:
  // the sends' rate is the loop's.
  for (size_t i = 0; i < Orchestrator::kQueueCapacity; ++i) o.SendMeasurements(steady.Task());
  for (auto _ : state) o.SendMeasurements(steady.Task());
  state.counters["uploads_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_SustainedRate, generator, false)->UseRealTime()->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SustainedRate, varied, true)->UseRealTime()->MinTime(3)->Unit(benchmark::kMillisecond);

void BM_OneThread(benchmark::State& state, bool varied) {
  apm::util::StdLog().SetFd(-1);
  Wiring w;
  Steady steady(w, varied);
  Orchestrator o(Options(w), w.configs, w.debugInfo);
  for (auto _ : state) {
    state.PauseTiming();
    auto t = steady.Task();
    state.ResumeTiming();
    o.ProcessMeasurementsOrchestrationTask(*t);
  }
  state.counters["uploads_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_OneThread, generator, false)->UseRealTime()->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneThread, varied, true)->UseRealTime()->MinTime(3)->Unit(benchmark::kMillisecond);

void BM_DecodeAndMerge(benchmark::State& state, bool varied) {
  Wiring w;
  Steady steady(w, varied);
  apm::model::AggregatedMeasurements running = apm::model::NewAggregatedMeasurements();
  for (auto _ : state) {
    if (!apm::bench::DecodeInto(steady.up, running)) std::abort();
  }
  state.counters["uploads_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_DecodeAndMerge, generator, false)->UseRealTime()->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeAndMerge, varied, true)->UseRealTime()->MinTime(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
