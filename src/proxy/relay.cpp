#include "proxy/relay.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "apm/util/log.h"
#include "proxy/daemon_api.h"
#include "proxy/debug_log.h"
#include "proxy/instance.h"
#include "proxy/panic.h"

namespace proxy {

apm::sender::HeaderMap ForwardedHeaders(const net::Request& r, std::initializer_list<const char*> names) {
  apm::sender::HeaderMap headers;
  for (const char* name : names) headers[name] = std::string(r.header.Get(name));
  return headers;
}

namespace {

// Answers "{}" (it leaves when the handler returns), after forwarding the
// body; the daemon is never told whether the backend took it.
net::Response relayBody(apm::sender::Sender& sender, net::Response w, const net::Request& r, std::string_view path,
                        std::initializer_list<const char*> headerNames, std::string_view failureLine) {
  if (r.bodyError) {
    sendErrorResponse(w, 500, *r.bodyError);
    return w;
  }
  w.status = 200;
  w.body = "{}";
  auto sent = sender.Send(r.body, path, ForwardedHeaders(r, headerNames));
  // failureLine is a literal of the caller: the kind of the line.
  if (!sent) apm::util::StdLog().LimitedPrint(failureLine, std::string(failureLine) + sent.error().Text());
  return w;
}

}  // namespace

net::Response configController(Instance& proxy, const net::Request& r) {
  return RecoverPanic("configController", [&] {
    net::Response w = JsonResponse();
    apm::sender::HttpRequest request;
    request.method = "GET";
    request.url = proxy.conf.ProfilerAddr + "/api/config";
    // Only the daemon wants this answer: once it has gone, the fetch (and
    // its retry cycle) ends. The crash and claim relays forward data the
    // daemon sent whole, so they go on regardless.
    request.cancelled = [&r] { return r.Abandoned(); };
    auto answer = proxy.sender->Client().Do(request);
    if (!answer) {
      // A daemon that went away is no backend failure, and a client that
      // resets its streams by the thousand must not fill the log.
      if (r.Abandoned()) {
        limitedDebugLog("configuration fetch ended, the daemon went away: {}\n", answer.error().text);
        return w;
      }
      apm::util::StdLog().LimitedPrintf("Could not send data: {}", answer.error().text);
      return w;
    }
    if (answer->bodyError) {
      apm::util::StdLog().LimitedPrintf("Could not read config response: {}\n", *answer->bodyError);
      return w;
    }
    w.status = answer->status;
    w.body = std::move(answer->body);
    return w;
  });
}

net::Response crashController(Instance& proxy, const net::Request& r) {
  return RecoverPanic("crashController", [&] {
    return relayBody(*proxy.sender, JsonResponse(), r, "/api/crash", {"User-Agent", "Content-Type"},
                     "Could not submit daemon crash data: ");
  });
}

net::Response claimPartnerController(Instance& proxy, const net::Request& r) {
  return RecoverPanic("claimPartnerController", [&] {
    return relayBody(*proxy.sender, net::Response{}, r, "/api/daemon-partner-claims",
                     {"User-Agent", "X-Profiler-PartnerClaimKey"}, "Could not submit daemon partner claims data: ");
  });
}

}  // namespace proxy
