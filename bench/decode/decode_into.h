// One upload through the orchestrator's decode path, shared by the benchmarks
// that measure it (bench_decode, bench_orchestrator). Needs proxy_worker.
#pragma once

#include "apm/model/model.h"
#include "proxy/payload_decode.h"
#include "upload_generator.h"

namespace apm::bench {

// decodePayload for the running aggregate, then Merge into it; false when any
// step fails.
inline bool DecodeInto(const Upload& up, model::AggregatedMeasurements& running) {
  auto decoded = ::proxy::decodePayload(up.apiKey, up.payload, &running);
  if (!decoded) return false;
  running.Merge(**decoded);
  return true;
}

}  // namespace apm::bench
