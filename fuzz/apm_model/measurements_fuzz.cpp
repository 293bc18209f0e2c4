// Measurement payloads after unwrapping: the first JSON value bound into
// aggregates, histograms imported, merged twice into a running aggregate (the
// second time over existing records), exported and written again; and the
// orchestrator's decoding, which imports while reading (and may read only what
// a merge takes), against that.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apm/model/model.h"
#include "apm/util/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Invalid snapshots are logged; keep the fuzzer's output readable.
  apm::util::StdLog().SetFd(open("/dev/null", O_WRONLY));
  return 0;
}

// The orchestrator's decoding, which imports while reading, against decoding
// and then importing: the same success or error per application and, after
// export, the same document. Under a tight memory budget it may fail on the
// budget instead, but never read anything else.
void CompareWithDecodeForMerge(std::string_view in, size_t budget) {
  using namespace apm;
  auto plain = json::DecodeFirst<model::MeasurementsUpload>(in);
  auto merge = model::DecodeUploadForMerge(in, budget);
  if (!merge && merge.error().code == json::ErrorCode::kTooLarge) return;
  if (plain.has_value() != merge.has_value()) __builtin_trap();
  if (!plain) return;
  if (plain->size() != merge->size()) __builtin_trap();
  for (auto& [key, agg] : *plain) {
    auto& other = merge->at(key);
    if (!agg || !other) {
      if (agg || other) __builtin_trap();
      continue;
    }
    auto a = agg->ImportHistograms();
    auto b = other->ImportHistograms();
    if (a.has_value() != b.has_value() || (!a && a.error() != b.error())) __builtin_trap();
    if (!a) {
      agg.reset();
      other.reset();
      continue;
    }
    agg->ExportHistograms();
    other->ExportHistograms();
  }
  auto x = json::Encode(*plain);
  auto y = json::Encode(*merge);
  if (x.has_value() != y.has_value() || (x && *x != *y)) __builtin_trap();
}

// Decoding for merging into an aggregate that holds the input's own errors
// (so that they are read only for the merge) against decoding alone: the same
// success or error, and merged into that aggregate, the same document.
void CompareMergeIntoTarget(std::string_view in, size_t budget) {
  using namespace apm;
  // Two equal targets: the first application's aggregate, read whole.
  auto targetOf = [&]() -> std::unique_ptr<model::AggregatedMeasurements> {
    auto doc = json::DecodeFirst<model::MeasurementsUpload>(in);
    if (!doc || doc->empty() || !doc->begin()->second || !doc->begin()->second->ImportHistograms()) return nullptr;
    auto agg = std::make_unique<model::AggregatedMeasurements>();
    agg->Merge(*doc->begin()->second);
    return agg;
  };
  auto a = targetOf();
  auto b = targetOf();
  if (!a) return;
  // What reading a histogram charges depends on how far the thread's reused
  // count lists have grown: one reading first, so that both below start alike.
  if (!model::DecodeUploadForMerge(in, json::DefaultMemoryBudget(in.size()))) return;
  auto alone = model::DecodeUploadForMerge(in, budget);
  auto merge = model::DecodeUploadForMerge(in, budget, b.get());
  if (alone.has_value() != merge.has_value()) __builtin_trap();
  if (!alone) {
    if (alone.error().message != merge.error().message || alone.error().offset != merge.error().offset)
      __builtin_trap();
    return;
  }
  for (auto& [key, agg] : *alone) {
    auto& other = merge->at(key);
    if (!agg || !other) {
      if (agg || other) __builtin_trap();
      continue;
    }
    auto x = agg->ImportHistograms();
    auto y = other->ImportHistograms();
    if (x.has_value() != y.has_value()) __builtin_trap();
    if (!x) return;
  }
  const std::string& key = alone->begin()->first;
  if (!alone->at(key)) return;
  a->Merge(*alone->at(key));
  b->Merge(*merge->at(key));
  a->ExportHistograms();
  b->ExportHistograms();
  auto x = json::Encode(*a);
  auto y = json::Encode(*b);
  if (x.has_value() != y.has_value() || (x && *x != *y)) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace apm;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CompareWithDecodeForMerge(in, json::DefaultMemoryBudget(in.size()));
  CompareWithDecodeForMerge(in, 4 * in.size());
  CompareMergeIntoTarget(in, json::DefaultMemoryBudget(in.size()));
  CompareMergeIntoTarget(in, 4 * in.size());
  auto first = json::DecodeFirst<model::MeasurementsUpload>(in);
  if (!first) return 0;
  auto second = json::DecodeFirst<model::MeasurementsUpload>(in);
  model::AggregatedMeasurements running = model::NewAggregatedMeasurements();
  for (auto* doc : {&*first, &*second}) {
    for (auto& [key, agg] : *doc) {
      if (!agg || !agg->ImportHistograms()) continue;
      running.Merge(*agg);
    }
  }
  running.ExportHistograms();
  auto out = json::Encode(running);
  if (out) {
    // What the proxy writes it must read back.
    auto again = json::Decode<model::AggregatedMeasurements>(*out);
    if (!again) __builtin_trap();
  }
  return 0;
}
