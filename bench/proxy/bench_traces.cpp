// Resampled traces at the minute's submission: 10,000 traces of a realistic
// shape over 100 applications, as the orchestrator holds them.
//
//   BM_SubmitAggregatedTraces  CPU of the submission task for batching and
//                              encoding them (gzip + Base64 included); the
//                              send itself is a no-op here
//   BM_TraceMemory             heap bytes one trace holds until the
//                              submission, against the bytes of its JSON
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "apm/json/json.h"
#include "apm/util/log.h"
#include "proxy/instance.h"
#include "proxy/trace_batching.h"

// Live heap bytes, counted at operator new/delete (every container of the
// records allocates through them).
static std::atomic<int64_t> liveBytes{0};
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace proxy;

constexpr int kApplications = 100;
constexpr int kTracesPerApplication = 100;

// One PHP request as a daemon records it: a callgraph of `calls` calls,
// `spans` spans (SQL, HTTP, cache) with their annotations, a few variables.
std::string TraceJson(const std::string& key, int n, int calls, int spans) {
  std::string j = R"({"uid":"6f1c2a3b-)" + std::to_string(100000 + n) + R"(-4c1d-9e8f-0a1b2c3d4e5f","apiKey":")" + key +
                  R"(","op":"App\\Controller\\CheckoutController::submitAction","data":{)";
  for (int c = 0; c < calls; ++c) {
    if (c) j += ',';
    j += R"("App\\Service\\Cart::item)" + std::to_string(c) + R"(==>Doctrine\\ORM\\EntityManager::find":{"ct":)" +
         std::to_string(1 + c % 7) + R"(,"wt":)" + std::to_string(1200 + 37 * c) + R"(,"pmu":)" +
         std::to_string(4096 * (c % 5)) + "}";
  }
  j += R"(},"server":"web-)" + std::to_string(n % 20) +
       R"(","env":"production","wt":183000,"mem":12582912,"err":false,"status_code":200,"service":"web","spans":[)";
  for (int s = 0; s < spans; ++s) {
    if (s) j += ',';
    const char* kind = s % 3 == 0 ? "sql" : s % 3 == 1 ? "http" : "cache";
    j += R"({"n":")" + std::string(kind) + R"(","b":[)" + std::to_string(1000 + 400 * s) + R"(],"e":[)" +
         std::to_string(1250 + 400 * s) + R"(],"a":{)";
    if (s % 3 == 0) {
      j += R"("sql":"SELECT o.id, o.total, o.status FROM orders o WHERE o.customer_id = ? AND o.created_at > ?")";
    } else if (s % 3 == 1) {
      j += R"("url":"https://payments.internal/api/v2/charges","method":"POST","status":"201")";
    } else {
      j += R"("key":"cart:session:8f7e6d5c","hit":"1")";
    }
    j += R"(},"i":)" + std::to_string(s) + R"(,"t":"x"})";
  }
  j += R"(],"vars":{"php.version":"8.2.12","host":"shop.example.com"},"traceId":"0af7651916cd43dd8448eb211c80319c",)"
       R"("transactionTags":["checkout"],"Metrics":null,"ParsedCanary":false})";
  return j;
}

struct Held {
  AggregateMap aggregates;
  int64_t jsonBytes = 0;
  int64_t heapBytes = 0;
};

// The minute's traces decoded as the orchestrator's trace task decodes them.
Held Decode(int calls, int spans) {
  Held h;
  const int64_t before = liveBytes.load();
  for (int a = 0; a < kApplications; ++a) {
    const std::string key = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d-" + std::to_string(a);
    std::string list = "[";
    for (int t = 0; t < kTracesPerApplication; ++t) list += (t ? "," : "") + TraceJson(key, t, calls, spans);
    list += "]";
    h.jsonBytes += static_cast<int64_t>(list.size());
    auto aggregate = FreshAggregate();
    const int64_t beforeList = liveBytes.load();
    auto traces = apm::json::Decode<apm::records::TraceList>(list);
    if (!traces || !*traces) {
      std::fprintf(stderr, "decode: %s\n", traces ? "null" : traces.error().message.c_str());
      std::abort();
    }
    for (const auto& t : **traces) holdTrace(key, *t, aggregate->traces);
    traces->reset();  // what is held from here on: the aggregate's list
    h.heapBytes += liveBytes.load() - beforeList;
    h.aggregates.emplace(key, std::move(aggregate));
  }
  (void)before;
  return h;
}

// Sends go nowhere; the multipart encoding (gzip + Base64 of each part) is the batcher's own.
class DiscardingSender final : public apm::sender::Sender {
 public:
  const apm::sender::HttpClient& Client() const override { return *client_; }
  std::expected<std::string, apm::sender::Error> Send(std::string_view payload, std::string_view,
                                                      const apm::sender::HeaderMap&) override {
    bytes += payload.size();
    ++requests;
    return std::string("{}");
  }
  int64_t bytes = 0, requests = 0;

 private:
  std::unique_ptr<apm::sender::HttpClient> client_ = std::move(*apm::sender::HttpClient::New({}, {}));
};

void BM_SubmitAggregatedTraces(benchmark::State& state) {
  Held held = Decode(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto owned = std::make_unique<DiscardingSender>();
  DiscardingSender* s = owned.get();
  Instance instance(Config{}, std::move(owned));
  for (auto _ : state) submitAggregatedTraces(instance, "production", held.aggregates);
  state.counters["requests"] = static_cast<double>(s->requests) / static_cast<double>(state.iterations());
  state.counters["body_MB"] = static_cast<double>(s->bytes) / 1e6 / static_cast<double>(state.iterations());
  state.counters["traces"] = kApplications * kTracesPerApplication;
  state.counters["json_KB_per_trace"] =
      static_cast<double>(held.jsonBytes) / 1e3 / (kApplications * kTracesPerApplication);
}
// Arguments: calls in the callgraph, spans. A small trace (about 2 KB of
// JSON) and a large one (about 8 KB).
BENCHMARK(BM_SubmitAggregatedTraces)
    ->Args({8, 6})
    ->Args({40, 30})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void BM_TraceMemory(benchmark::State& state) {
  Held held;
  for (auto _ : state) {
    held = Decode(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  }
  const double n = kApplications * kTracesPerApplication;
  state.counters["json_bytes_per_trace"] = static_cast<double>(held.jsonBytes) / n;
  state.counters["heap_bytes_per_trace"] = static_cast<double>(held.heapBytes) / n;
  state.counters["heap_over_json"] = static_cast<double>(held.heapBytes) / static_cast<double>(held.jsonBytes);
}
BENCHMARK(BM_TraceMemory)->Args({8, 6})->Args({40, 30})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
