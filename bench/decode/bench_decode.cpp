// Decoding a daemon upload against the floor set by the libraries alone.
//
//   BM_DecodeLimit/P     Base64 decode + gunzip + bare simdjson DOM parse, the
//                        libraries alone: gunzip writes straight into
//                        simdjson's padded buffer, so the parser copies nothing
//   BM_Unwrap/P          Base64 decode + gunzip alone
//   BM_DecodeAndMerge/P  the same bytes through the orchestrator's path: the
//                        proxy's decodePayload for the running aggregate
//                        (Base64, gunzip, binding into records, ImportHistograms),
//                        then Merge into it and freeing what the merge did not take
//   BM_OwnSteps/P/S      our part of it on decompressed JSON, step by step
//   BM_EncodeAggregate   ExportHistograms + JSON write of a merged aggregate
//   BM_AggregateMemory   heap held by a merged aggregate against its JSON size
//   BM_ErrorHostUnion    merging the "server.host" lists of one error
//
// P is the payload: "generator" (the upload generator's own layout), "varied"
// (the same content with members out of order, unknown members and other
// histogram encodings and gaps) and, with --payload=FILE, "file": a payload as
// a daemon uploads it (Base64 of gzip of {"<api key>": ...}), for comparing
// implementations on identical input. --api_key=KEY picks the application when
// the file holds several.
//
// Throughput counters are bytes of (decompressed or written) JSON.
#if defined(QV_JEMALLOC)
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <simdjson.h>

#include "apm/model/model.h"
#include "apm/util/codec.h"
#include "decode_into.h"
#include "proxy/payload_decode.h"
#include "upload_generator.h"

namespace {

using namespace apm;

// Live heap bytes of this thread, as the allocator accounts them. Read from
// the allocator's own counters rather than by replacing operator new: a
// replacement would route every allocation of the timed benchmarks through
// malloc and free instead of the allocator's sized C++ entry points that the
// proxy uses.
int64_t LiveHeap() {
#if defined(QV_JEMALLOC)
  uint64_t allocated = 0, deallocated = 0;
  size_t n = sizeof(uint64_t);
  if (mallctl("thread.allocated", &allocated, &n, nullptr, 0) != 0 ||
      mallctl("thread.deallocated", &deallocated, &n, nullptr, 0) != 0) {
    std::cerr << "bench_decode: the allocator keeps no statistics\n";
    std::abort();
  }
  return static_cast<int64_t>(allocated - deallocated);
#else
  return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

std::string Unwrap(const std::string& payload) {
  auto bytes = util::Base64Decode(payload);
  if (!bytes) std::abort();
  util::GunzipResult g = util::Gunzip(*bytes);
  if (g.error) std::abort();
  return std::move(g.data);
}

// Base64 decode and gunzip into a buffer with the padding simdjson reads
// ahead into (a plain string without it is copied by the parser).
simdjson::padded_string UnwrapPadded(const std::string& payload, libdeflate_decompressor* d) {
  auto bytes = util::Base64Decode(payload);
  if (!bytes || bytes->size() < 18) std::abort();
  uint32_t isize;
  std::memcpy(&isize, bytes->data() + bytes->size() - 4, 4);
  simdjson::padded_string json(isize);
  if (libdeflate_gzip_decompress(d, bytes->data(), bytes->size(), json.data(), isize, nullptr) != LIBDEFLATE_SUCCESS)
    std::abort();
  return json;
}

void BM_DecodeLimit(benchmark::State& state, const bench::Upload* payload) {
  const bench::Upload& up = *payload;
  simdjson::dom::parser parser;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    simdjson::padded_string json = UnwrapPadded(up.payload, d);
    auto doc = parser.parse(json);
    if (doc.error()) std::abort();
    benchmark::DoNotOptimize(doc.value_unsafe());
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * up.json.size()));
  state.counters["json_bytes"] = static_cast<double>(up.json.size());
  state.counters["payload_bytes"] = static_cast<double>(up.payload.size());
}

// The unwrapping shared by both paths: Base64 decode + gunzip.
void BM_Unwrap(benchmark::State& state, const bench::Upload* payload) {
  const bench::Upload& up = *payload;
  for (auto _ : state) {
    std::string json = Unwrap(up.payload);
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * up.json.size()));
}

void BM_DecodeAndMerge(benchmark::State& state, const bench::Upload* payload) {
  const bench::Upload& up = *payload;
  model::AggregatedMeasurements running = model::NewAggregatedMeasurements();
  for (auto _ : state) {
    if (!bench::DecodeInto(up, running)) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * up.json.size()));
}

// The part of BM_DecodeAndMerge that is ours, on decompressed JSON, step by
// step: 0 binding into records, 1 + ImportHistograms, 2 + Merge (and freeing
// what the merge did not take over).
void BM_OwnSteps(benchmark::State& state, const bench::Upload* payload) {
  const bench::Upload& up = *payload;
  const int64_t steps = state.range(0);
  model::AggregatedMeasurements running = model::NewAggregatedMeasurements();
  for (auto _ : state) {
    auto doc = json::DecodeFirst<model::MeasurementsUpload>(up.json);
    if (!doc) std::abort();
    auto& agg = *doc->at(up.apiKey);
    if (steps >= 1 && !agg.ImportHistograms()) std::abort();
    if (steps >= 2) running.Merge(agg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * up.json.size()));
}

// Uploads of `servers` daemons (different seeds: overlapping shapes, different
// names and figures) merged into one aggregate.
model::MeasurementsUpload MergedAggregate(const std::string& key, int servers, bool varied = false) {
  model::MeasurementsUpload out;
  auto agg = std::make_unique<model::AggregatedMeasurements>(model::NewAggregatedMeasurements());
  for (int s = 0; s < servers; ++s) {
    const uint64_t seed = 1 + static_cast<uint64_t>(s);
    bench::UploadShape shape = varied ? bench::VariedShape(seed) : bench::UploadShape{};
    shape.seed = seed;
    bench::Upload up = bench::GenerateUpload(shape);
    up.apiKey = key;
    auto doc = json::DecodeFirst<model::MeasurementsUpload>(up.json);
    if (!doc) std::abort();
    auto& one = *doc->begin()->second;
    if (!one.ImportHistograms()) std::abort();
    agg->Merge(one);
  }
  out.emplace(key, std::move(agg));
  return out;
}

void BM_EncodeAggregate(benchmark::State& state) {
  model::MeasurementsUpload doc =
      MergedAggregate("zq_Abenchmarkbenchmarkbenchm0a1b2c", static_cast<int>(state.range(0)));
  size_t bytes = 0;
  // One output buffer for all iterations: what is measured is the writing,
  // not the page faults of growing a fresh multi-megabyte string.
  std::string out;
  for (auto _ : state) {
    doc.begin()->second->ExportHistograms();
    out.clear();
    if (!json::EncodeAppend(doc, out)) std::abort();
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes / state.iterations());
}
BENCHMARK(BM_EncodeAggregate)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_AggregateMemory(benchmark::State& state, bool varied) {
  const int servers = static_cast<int>(state.range(0));
  double heap = 0, exportedHeap = 0, jsonBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t before = LiveHeap();
    {
      model::MeasurementsUpload doc = MergedAggregate("zq_Abenchmarkbenchmarkbenchm0a1b2c", servers, varied);
      heap = static_cast<double>(LiveHeap() - before);
      doc.begin()->second->ExportHistograms();
      exportedHeap = static_cast<double>(LiveHeap() - before);
      jsonBytes = static_cast<double>(json::Encode(doc)->size());
    }
    state.ResumeTiming();
  }
  state.counters["heap_bytes"] = heap;
  state.counters["json_bytes"] = jsonBytes;
  state.counters["heap_per_json"] = heap / jsonBytes;
  state.counters["exported_heap_per_json"] = exportedHeap / jsonBytes;
}
BENCHMARK_CAPTURE(BM_AggregateMemory, generator, false)->Arg(1)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AggregateMemory, varied, true)->Arg(1)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

// One error reported by many servers: its "server.host" list holds them all,
// and every merge unites the lists of both sides.
void BM_ErrorHostUnion(benchmark::State& state) {
  const int64_t pieces = state.range(0);
  std::string a, b;
  for (int64_t i = 0; i < pieces / 2; ++i) a += (i ? ",web-" : "web-") + std::to_string(i);
  for (int64_t i = pieces / 4; i < pieces * 3 / 4; ++i) b += (i > pieces / 4 ? ",web-" : "web-") + std::to_string(i);
  for (auto _ : state) {
    model::AggregatedError to, from;
    to.Error.Annotations.emplace(model::Object<std::string>{{"server.host", a}});
    from.Error.Annotations.emplace(model::Object<std::string>{{"server.host", b}});
    to.Merge(from);
    benchmark::DoNotOptimize(to.Error.Annotations->at("server.host").data());
  }
}
BENCHMARK(BM_ErrorHostUnion)->Arg(80000)->Unit(benchmark::kMillisecond);

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "bench_decode: cannot read " << path << "\n";
    std::exit(2);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A payload as a daemon uploads it. Without a key the document must hold
// exactly one application.
bench::Upload PayloadFromFile(const std::string& path, std::string apiKey) {
  bench::Upload up;
  up.payload = ReadFileOrDie(path);
  while (!up.payload.empty() && std::isspace(static_cast<unsigned char>(up.payload.back()))) up.payload.pop_back();
  auto bytes = util::Base64Decode(up.payload);
  if (!bytes) {
    std::cerr << "bench_decode: " << path << ": " << bytes.error() << "\n";
    std::exit(2);
  }
  util::GunzipResult g = util::Gunzip(*bytes);
  if (g.error) {
    std::cerr << "bench_decode: " << path << ": " << *g.error << "\n";
    std::exit(2);
  }
  up.json = std::move(g.data);
  if (apiKey.empty()) {
    auto doc = json::DecodeFirst<model::MeasurementsUpload>(up.json);
    if (!doc || doc->size() != 1) {
      std::cerr << "bench_decode: " << path << ": give --api_key=KEY (the document "
                << (doc ? "holds " + std::to_string(doc->size()) + " applications" : "does not decode") << ")\n";
      std::exit(2);
    }
    apiKey = doc->begin()->first;
  }
  up.apiKey = std::move(apiKey);
  if (!proxy::decodePayload(up.apiKey, up.payload)) {
    std::cerr << "bench_decode: " << path << ": the proxy cannot decode this payload\n";
    std::exit(2);
  }
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  // Our own flags are taken out before Google Benchmark reads the rest.
  std::string payloadFile, apiKey;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--payload=")) {
      payloadFile = arg.substr(10);
    } else if (arg.starts_with("--api_key=")) {
      apiKey = arg.substr(10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;

  // Registered payloads live as long as the process.
  static std::vector<std::pair<std::string, bench::Upload>> payloads;
  payloads.emplace_back("generator", bench::GenerateUpload());
  payloads.emplace_back("varied", bench::GenerateUpload(bench::VariedShape()));
  if (!payloadFile.empty()) payloads.emplace_back("file", PayloadFromFile(payloadFile, apiKey));
  for (const auto& [name, up] : payloads) {
    benchmark::RegisterBenchmark(("BM_DecodeLimit/" + name).c_str(), BM_DecodeLimit, &up)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Unwrap/" + name).c_str(), BM_Unwrap, &up)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_DecodeAndMerge/" + name).c_str(), BM_DecodeAndMerge, &up)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_OwnSteps/" + name).c_str(), BM_OwnSteps, &up)
        ->DenseRange(0, 2)
        ->Unit(benchmark::kMillisecond);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
