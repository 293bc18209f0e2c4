// Histogram snapshots: import of arbitrary parameters and counts, then every
// operation the aggregate uses on the result.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apm/model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace apm::model;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto snap = apm::json::Decode<HdrSnapshot>(in);
  if (!snap) return 0;
  auto h = snap->Import();
  if (!h) return 0;
  for (double p : {0.0, 50.0, 95.0, 100.0}) (void)h->ValueAtPercentile(p);

  // Export and import again must give the same histogram.
  auto back = HdrExport(*h).Import();
  if (!back || !(*back == *h)) __builtin_trap();

  Histogram proxy(kServiceLowest, kServiceHighest, kServiceSignificantFigures);
  proxy.RecordValues(42, 3);
  proxy.Merge(*h);
  (void)proxy.ValueAtPercentile(95);
  Histogram copy = *h;
  copy.Merge(proxy);
  copy.Merge(*h);
  (void)copy.ValueAtPercentile(95);
  return 0;
}
