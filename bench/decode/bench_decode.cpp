// Decoding a daemon upload against the floor set by the libraries alone.
//
//   BM_DecodeLimit     Base64 decode + gunzip + bare simdjson DOM parse, the
//                      libraries alone: gunzip writes straight into simdjson's
//                      padded buffer, so the parser copies nothing
//   BM_Unwrap          Base64 decode + gunzip alone
//   BM_DecodeAndMerge  the same bytes through our path: Base64 + gunzip +
//                      binding into records + ImportHistograms + Merge into a
//                      running aggregate
//   BM_EncodeAggregate ExportHistograms + JSON write of a merged aggregate
//   BM_AggregateMemory heap held by a merged aggregate against its JSON size
//
// Throughput counters are bytes of (decompressed or written) JSON.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <simdjson.h>

#include "apm/model/model.h"
#include "apm/util/codec.h"
#include "upload_generator.h"

// Live heap bytes, as the allocator accounts them (usable sizes), counted only
// while gCountHeap is set so that the timed benchmarks pay nothing. Plain
// variables: the benchmarks run on one thread.
static bool gCountHeap = false;
static int64_t gLiveHeap = 0;

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (gCountHeap) gLiveHeap += static_cast<int64_t>(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (gCountHeap) gLiveHeap -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace apm;

const bench::Upload& TheUpload() {
  static const bench::Upload up = bench::GenerateUpload();
  return up;
}

std::string Unwrap(const std::string& payload) {
  auto bytes = util::Base64Decode(payload);
  if (!bytes) std::abort();
  util::GunzipResult g = util::Gunzip(*bytes);
  if (g.error) std::abort();
  return std::move(g.data);
}

// One upload through the product's path; false when any step fails.
bool DecodeInto(const bench::Upload& up, model::AggregatedMeasurements& running) {
  auto bytes = util::Base64Decode(up.payload);
  if (!bytes) return false;
  util::GunzipResult g = util::Gunzip(*bytes);
  auto doc = json::DecodeFirst<model::MeasurementsUpload>(g.data);
  if (!doc) return false;
  auto it = doc->find(up.apiKey);
  if (it == doc->end() || !it->second) return false;
  if (!it->second->ImportHistograms()) return false;
  running.Merge(*it->second);
  return true;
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

void BM_DecodeLimit(benchmark::State& state) {
  const bench::Upload& up = TheUpload();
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
BENCHMARK(BM_DecodeLimit)->Unit(benchmark::kMillisecond);

// The unwrapping shared by both paths: Base64 decode + gunzip.
void BM_Unwrap(benchmark::State& state) {
  const bench::Upload& up = TheUpload();
  for (auto _ : state) {
    std::string json = Unwrap(up.payload);
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * up.json.size()));
}
BENCHMARK(BM_Unwrap)->Unit(benchmark::kMillisecond);

void BM_DecodeAndMerge(benchmark::State& state) {
  const bench::Upload& up = TheUpload();
  model::AggregatedMeasurements running = model::NewAggregatedMeasurements();
  for (auto _ : state) {
    if (!DecodeInto(up, running)) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * up.json.size()));
}
BENCHMARK(BM_DecodeAndMerge)->Unit(benchmark::kMillisecond);

// The part of BM_DecodeAndMerge that is ours, on decompressed JSON, step by
// step: 0 binding into records, 1 + ImportHistograms, 2 + Merge (and freeing
// what the merge did not take over).
void BM_OwnSteps(benchmark::State& state) {
  const bench::Upload& up = TheUpload();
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
BENCHMARK(BM_OwnSteps)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Uploads of `servers` daemons (different seeds: overlapping shapes, different
// names and figures) merged into one aggregate.
model::MeasurementsUpload MergedAggregate(const std::string& key, int servers) {
  model::MeasurementsUpload out;
  auto agg = std::make_unique<model::AggregatedMeasurements>(model::NewAggregatedMeasurements());
  for (int s = 0; s < servers; ++s) {
    bench::UploadShape shape;
    shape.seed = 1 + static_cast<uint64_t>(s);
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
  model::MeasurementsUpload doc = MergedAggregate("zq_Abenchmarkbenchmarkbenchm0a1b2c", static_cast<int>(state.range(0)));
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

void BM_AggregateMemory(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  double heap = 0, exportedHeap = 0, jsonBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    gCountHeap = true;
    const int64_t before = gLiveHeap;
    {
      model::MeasurementsUpload doc = MergedAggregate("zq_Abenchmarkbenchmarkbenchm0a1b2c", servers);
      heap = static_cast<double>(gLiveHeap - before);
      doc.begin()->second->ExportHistograms();
      exportedHeap = static_cast<double>(gLiveHeap - before);
      jsonBytes = static_cast<double>(json::Encode(doc)->size());
    }
    gCountHeap = false;
    state.ResumeTiming();
  }
  state.counters["heap_bytes"] = heap;
  state.counters["json_bytes"] = jsonBytes;
  state.counters["heap_per_json"] = heap / jsonBytes;
  state.counters["exported_heap_per_json"] = exportedHeap / jsonBytes;
}
BENCHMARK(BM_AggregateMemory)->Arg(1)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
