// What goes to the backend's "/api/performance/proxy": the minute
// submissions and the forwarding of a new server's first upload. Both take
// one path: the metadata, one multipart body, one send, and the answer's
// configurations cached.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proxy/accounting.h"
#include "proxy/aggregates.h"
#include "proxy/metadata.h"
#include "proxy/task_starter.h"

namespace proxy {

class Instance;

inline constexpr const char* kSubmissionPath = "/api/performance/proxy";

// One environment's minute: waits delayMs, then posts the aggregates with the
// metadata of the servers that uploaded, and caches the answer. The send holds
// `slot` and no thread; the answer is handled on the slot's starter.
// `held` is the daemons' requests in the aggregates, settled by the outcome.
void submitAggregations(Instance& proxy, const std::string& environment, ServerMap servers, AggregateMap aggregates,
                        int64_t delayMs, TaskStarter::Slot slot = {}, Held held = {});

// The same in two steps: the minute is encoded and compressed now (in memory
// it is several times its compressed size), and the returned job sends it.
// With resampled traces, the job does it all (traces are batched at send time).
Job prepareAggregations(Instance& proxy, const std::string& environment, ServerMap servers, AggregateMap aggregates,
                        Held held = {});

// A server's upload while the backend does not know it yet: forwarded at once
// and unaggregated, the daemon's text unchanged, so its configuration arrives.
// The server's record is the upload's own, shared and never changed. When
// the backend cannot be reached, the measurements go back to the
// orchestrator and join their environment's minute, with `held`.
void submitNewServerWithMeasurements(Instance& proxy, const std::string& apiKey,
                                     std::shared_ptr<const std::string> data, ServerRecord metadata,
                                     TaskStarter::Slot slot = {}, Held held = {});

}  // namespace proxy
