// Where a request's handler runs: chosen per route (Router::Handle) or by
// ServerOptions::classify, and told to the handler pool with each task.
#pragma once

#include <cstdint>

namespace net {

enum class HandlerRun : uint8_t {
  kPool,    // on a handler thread
  kWaits,   // on a handler thread of its own at once: it may wait long (backend, full queue)
  kInline,  // on the I/O thread that read the request: quick, and never waits (never given to the pool)
};

}  // namespace net
