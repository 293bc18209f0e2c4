// What the server refused before a handler saw it, and the connections it
// holds, for the operator's metrics: the server counts, whoever renders
// reads. Every count is one relaxed atomic operation; refusals are counted
// where the refusal is made, connections when ALPN has chosen their protocol
// and when they close.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace net {

enum class Refusal : uint8_t {
  kBodyTooLarge,    // 413: a body declared or streamed past Limits::maxBodyBytes
  kHeaderTooLarge,  // 431, or an HTTP/2 header list past Limits::maxHeaderBytes (stream reset)
  kBusy,            // 503: the budget of bodies or the handler pool is full; HTTP/2 streams past the limit
  kMalformed,       // 400, plain HTTP on the TLS port, an HTTP/2 protocol error
  kTlsHandshake,    // the TLS handshake failed
};
inline constexpr size_t kRefusalKinds = 5;

// The refusal an error status the server answers by itself stands for.
constexpr Refusal RefusalOf(int status) {
  switch (status) {
    case 413:
      return Refusal::kBodyTooLarge;
    case 431:
      return Refusal::kHeaderTooLarge;
    case 503:
      return Refusal::kBusy;
    default:
      return Refusal::kMalformed;
  }
}

struct ServerCounters {
  void Refused(Refusal r) { refusals[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
  uint64_t Refusals(Refusal r) const { return refusals[static_cast<size_t>(r)].load(std::memory_order_relaxed); }

  std::array<std::atomic<uint64_t>, kRefusalKinds> refusals{};
  // Connections past their TLS handshake, by the protocol ALPN chose (no
  // ALPN, or http/1.x: HTTP/1.1).
  std::atomic<int64_t> openHttp1{0};
  std::atomic<int64_t> openHttp2{0};
};

}  // namespace net
