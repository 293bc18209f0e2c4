// HTTP/2 connection input: frames into the server session (nghttp2 with the
// server's callbacks and limits), after the client preface, which is added
// so that the fuzzer spends its time on frames.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http2_session.h"
#include "session_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string input;
  if (!in.empty()) {
    input += in[0];  // the piece size
    in.remove_prefix(1);
  }
  input += "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input += in;
  FuzzHost host;
  auto session = net::NewHttp2Session(host);
  host.Attach(session.get());
  session->Start();
  FeedInPieces(*session, host, input);
  return 0;
}
