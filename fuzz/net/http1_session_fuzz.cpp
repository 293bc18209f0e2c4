// HTTP/1.1 connection input: request heads and body framing (Content-Length,
// chunked, pipelining, the header, body and budget limits) into the session
// a connection runs, as plaintext after TLS. Run with -max_len large enough
// for 64 KiB field lines (fuzz/options/http1_session).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/http1_session.h"
#include "session_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  FuzzHost host;
  auto session = net::NewHttp1Session(host);
  host.Attach(session.get());
  session->Start();
  FeedInPieces(*session, host, in);
  return 0;
}
