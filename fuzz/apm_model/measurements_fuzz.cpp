// Measurement payloads after unwrapping: the first JSON value bound into
// aggregates, histograms imported, merged twice into a running aggregate (the
// second time over existing records), exported and written again; and the
// orchestrator's decoding, which imports while reading, against that.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace apm;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CompareWithDecodeForMerge(in, json::DefaultMemoryBudget(in.size()));
  CompareWithDecodeForMerge(in, 4 * in.size());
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
