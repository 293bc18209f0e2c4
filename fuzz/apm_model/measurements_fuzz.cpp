// Measurement payloads after unwrapping: the first JSON value bound into
// aggregates, histograms imported, merged twice into a running aggregate (the
// second time over existing records), exported and written again.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace apm;
  std::string_view in(reinterpret_cast<const char*>(data), size);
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
