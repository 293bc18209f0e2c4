#include "proxy/relay.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include "apm/util/log.h"
#include "proxy/controller.h"
#include "proxy/instance.h"
#include "proxy/utils.h"

namespace proxy {

apm::sender::HeaderMap ForwardedHeaders(const net::Request& r, std::initializer_list<const char*> names) {
  apm::sender::HeaderMap headers;
  for (const char* name : names) headers[name] = std::string(r.header.Get(name));
  return headers;
}

namespace {

// Answers "{}" at once (it leaves when the handler returns), then forwards
// the body; the daemon is never told whether the backend took it.
void relayBody(apm::sender::Sender& sender, net::ResponseWriter& w, const net::Request& r, std::string_view path,
               std::initializer_list<const char*> headerNames, std::string_view failureLine) {
  if (r.bodyError) {
    sendErrorResponse(w, 500, *r.bodyError);
    return;
  }
  w.WriteHeader(200);
  w.Write("{}");
  auto sent = sender.Send(r.body, path, ForwardedHeaders(r, headerNames));
  if (!sent) apm::util::StdLog().Printf("{}{}", failureLine, sent.error().Text());
}

}  // namespace

void configController(Instance& proxy, net::ResponseWriter& w, const net::Request& r) {
  RecoverPanic("configController", [&] {
    w.Header().Set("Content-Type", kJsonContentType);
    apm::sender::HttpRequest request;
    request.method = "GET";
    request.url = proxy.conf.ProfilerAddr + "/api/config";
    // Only the daemon wants this answer: once it has gone, the fetch (and
    // its retry cycle) ends. The crash and claim relays forward data the
    // daemon sent whole, so they go on regardless.
    request.cancelled = [&r] { return r.Abandoned(); };
    auto answer = proxy.sender->Client().Do(request);
    if (!answer) {
      apm::util::StdLog().Printf("Could not send data: {}", answer.error().text);
      return;
    }
    if (answer->bodyError) {
      apm::util::StdLog().Printf("Could not read config response: {}\n", *answer->bodyError);
      return;
    }
    w.WriteHeader(answer->status);
    w.Write(answer->body);
  });
}

void crashController(Instance& proxy, net::ResponseWriter& w, const net::Request& r) {
  RecoverPanic("crashController", [&] {
    w.Header().Set("Content-Type", kJsonContentType);
    relayBody(*proxy.sender, w, r, "/api/crash", {"User-Agent", "Content-Type"},
              "Could not submit daemon crash data: ");
  });
}

void claimPartnerController(Instance& proxy, net::ResponseWriter& w, const net::Request& r) {
  RecoverPanic("claimPartnerController", [&] {
    relayBody(*proxy.sender, w, r, "/api/daemon-partner-claims", {"User-Agent", "X-Profiler-PartnerClaimKey"},
              "Could not submit daemon partner claims data: ");
  });
}

}  // namespace proxy
