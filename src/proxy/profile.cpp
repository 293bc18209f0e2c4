/*
 * Answers the daemons' trace uploads. Both handlers run inside RecoverPanic and first turn away a
 * daemon whose version cannot profile. A single trace is sent to the backend as received, and the
 * backend's answer becomes the response body. A multipart upload goes one of two ways, chosen by
 * conf.ResampleTraces: it is copied and sent on at once, or it is unpacked into one task per
 * listed application for the orchestrator, and the daemon gets a fixed ok that says nothing of the
 * backend. The handler builds the response and moves it through the helpers, which fill in status
 * and body.
 */
#include "proxy/profile.h"

#include <optional>
#include <unordered_map>
#include <utility>

#include "apm/application/application.h"
#include "apm/util/log.h"
#include "apm/util/quote.h"
#include "proxy/daemon_api.h"
#include "proxy/debug_log.h"
#include "proxy/instance.h"
#include "proxy/panic.h"
#include "proxy/relay.h"
#include "proxy/trace_upload.h"
#include "proxy/upload.h"
#include "proxy/version.h"

namespace proxy {

namespace {

constexpr std::string_view kDevelopmentVersion = "@@@DEV@@@";
constexpr std::string_view kProfilingSince = "1.3.0";
constexpr const char* kMalformed = "Request data is malformed.";

// The refusal of a daemon that cannot profile; nullopt when it can.
std::optional<net::Response> RefusedForProfiling(const net::Request& r) {
  if (isDaemonVersionSupportedForProfiling(getDaemonVersion(r))) return std::nullopt;
  net::Response w;
  sendErrorResponse(w, 400, "Daemon version is not supported for profiling.");
  return w;
}

// An upload that could not be read: each mode's log line, and 400. Nothing
// was forwarded or queued, so the daemon must not take it for a success.
net::Response RefuseMalformed(net::Response w, const TraceUploadError& e, bool resampling) {
  // partsError is empty when the parts could be read but the upload was refused for another
  // reason, as with the listing bounds in storeReceivedTraces; then the line below is the whole
  // record.
  if (e.partsError) limitedDebugLog("Error while parsing parts: {}\n", *e.partsError);
  if (resampling) {
    apm::util::StdLog().LimitedPrintf("Error unpacking trace data: {}", e.text);
  } else {
    apm::util::StdLog().LimitedPrintf("profile error {} ", e.text);
  }
  // The daemon gets the same fixed text whatever the cause; the cause goes to the logs.
  sendErrorResponse(w, 400, kMalformed);
  return w;
}

net::Response passThrough(Instance& proxy, net::Response w, const net::Request& r,
                          apm::multipart::MultipartReader& reader) {
  auto copied = copyMultipartBody(reader);
  if (!copied) return RefuseMalformed(std::move(w), copied.error(), false);
  // Counted after the whole body has been read and before the send, so a malformed upload is left
  // out while one the backend fails to take still counts.
  proxy.debugInfo.TracingPayloads.fetch_add(1);
  apm::util::StdLog().LimitedPrintf("incoming-traces applications={} traces={} environment={} server={}",
                                    copied->JoinApplicationKeys(), copied->TotalTraces(),
                                    apm::util::EscapeControls(copied->Metadata.Environment),
                                    apm::util::EscapeControls(copied->Server()));
  // The Content-Type must be the one made with the copy, not the request's: it names the multipart
  // boundary, which has to match the one in copied->Buffer.
  apm::sender::HeaderMap headers{{"User-Agent", std::string(r.header.Get("User-Agent"))},
                                 {"Content-Type", copied->ContentType}};
  auto answer = proxy.sender->Send(copied->Buffer, "/api/profile/create/multipart", headers);
  if (!answer) {
    sendErrorResponse(w, 500, answer.error().Text());
    return w;
  }
  w.status = 200;
  w.body = std::move(*answer);
  return w;
}

}  // namespace

// Two equal development markers pass without parsing. Otherwise the daemon's version alone
// decides: one that does not parse is refused with a debug line, and 1.3.0 itself passes because
// the comparison gives 0.
bool isDaemonVersionSupportedForProfiling(std::string_view version, std::string_view proxyVersion) {
  if (version == kDevelopmentVersion && proxyVersion == kDevelopmentVersion) return true;
  auto parsed = ParseDaemonVersion(version);
  if (!parsed) {
    limitedDebugLog("Found invalid daemon version string {} while checking for profiling support.", version);
    return false;
  }
  // Parsed once, on the first call that gets here. The result is dereferenced unchecked, so
  // kProfilingSince must stay a string that ParseDaemonVersion accepts.
  static const DaemonVersion since = *ParseDaemonVersion(kProfilingSince);
  return CompareDaemonVersions(*parsed, since) >= 0;
}

bool isDaemonVersionSupportedForProfiling(std::string_view version) {
  return isDaemonVersionSupportedForProfiling(version, VERSION);
}

net::Response profileController(Instance& proxy, const net::Request& r) {
  return RecoverPanic("profileController", [&] {
    // The lambda's return type is deduced, so each return has to yield a net::Response; hence the
    // value is moved out of the optional instead of returning the optional itself.
    if (auto refused = RefusedForProfiling(r)) return std::move(*refused);
    net::Response w = JsonResponse();
    apm::sender::HeaderMap headers = ForwardedHeaders(r, {"User-Agent", "Content-Type", "Content-Transfer-Encoding",
                                                          "X-Profiler-Key", "X-Profiler-Op", "X-Profiler-Env"});
    apm::util::StdLog().LimitedPrintf("incoming-single-trace application={} transaction={} environment={}",
                                      apm::application::AnonymizeApiKey(r.header.Get("X-Profiler-Key")),
                                      r.header.Get("X-Profiler-Op"), r.header.Get("X-Profiler-Env"));
    // Checked after the log line, so a trace whose body failed to arrive is still logged, but
    // before the send, so a partial body is not forwarded. This handler answers 500 here, the
    // multipart one 400.
    if (r.bodyError) {
      sendErrorResponse(w, 500, *r.bodyError);
      return w;
    }
    auto answer = proxy.sender->Send(r.body, "/api/profile/create", headers);
    if (!answer) {
      sendErrorResponse(w, 500, answer.error().Text());
      return w;
    }
    w.status = 200;
    w.body = std::move(*answer);
    return w;
  });
}

// Works in two passes over the listed applications: the first measures what the listings would
// hand out, the second queues it. Nothing is queued until the bounds have passed, so a refused
// upload leaves no tasks behind. Null entries and applications without a part are skipped.
net::Response storeReceivedTraces(Orchestrator& orchestrator, net::Response w,
                                  apm::multipart::MultipartReader& reader) {
  auto unpacked = unpackMultipartTracesBody(reader);
  if (!unpacked) return RefuseMalformed(std::move(w), unpacked.error(), true);
  std::shared_ptr<const apm::records::TraceMetadata> metadata = unpacked->Metadata;
  if (metadata->Applications) {
    // Counts per listing, not per part: with A (10 bytes) listed twice and B (4 bytes) once,
    // listings is 3 and listedBytes 24. This must run before the second pass, which moves the
    // strings out of Payloads.
    size_t listings = 0;
    uint64_t listedBytes = 0;
    for (const auto& app : *metadata->Applications) {
      if (!app) continue;
      if (auto it = unpacked->Payloads.find(app->ApiKey); it != unpacked->Payloads.end()) {
        ++listings;
        listedBytes += it->second.size();
      }
    }
    if (auto over = ListingsOverBounds(listings, listedBytes, reader.BodySize()); !over.empty())
      return RefuseMalformed(std::move(w), TraceUploadError{std::move(over), std::nullopt}, true);
    // A key listed twice gets its part twice, the same bytes shared: copies
    // per listing would let a short list multiply a large part.
    std::unordered_map<std::string_view, std::shared_ptr<const std::string>> shared;
    for (const auto& app : *metadata->Applications) {
      if (!app) continue;
      auto it = unpacked->Payloads.find(app->ApiKey);
      if (it == unpacked->Payloads.end()) continue;
      // The map's keys are views of the keys in Payloads, which stay in place while the values are
      // moved out. The null test lets the move happen once per key; a second listing finds the
      // pointer set and reuses it. For A, B, A this gives three tasks over two strings.
      auto& data = shared[it->first];
      if (!data) data = std::make_shared<const std::string>(std::move(it->second));
      auto task = std::make_unique<TracesOrchestrationTask>();
      task->ApiKey = app->ApiKey;
      task->data = data;
      task->Metadata = metadata;
      orchestrator.SendTraces(std::move(task));
    }
  }
  // Also reached when the metadata lists no applications or none of them has a part: the upload
  // was well formed, so it is a success with nothing queued.
  w.status = 200;
  w.body = "{\"ok\":true}";
  return w;
}

net::Response multipartProfileController(Instance& proxy, const net::Request& r) {
  return RecoverPanic("multipartProfileController", [&] {
    if (auto refused = RefusedForProfiling(r)) return std::move(*refused);
    net::Response w = JsonResponse();
    auto reader = apm::multipart::NewRequestMultipartReader(r.header.Get("Content-Type"), r.body, true);
    if (!reader) {
      sendErrorResponse(w, 400, "Request is not multipart.");
      return w;
    }
    // A body cut short by the read time limit is no upload, whatever its
    // first parts say: it fails like a stream that ends too early.
    if (r.bodyError)
      return RefuseMalformed(std::move(w), TraceUploadError{*r.bodyError, *r.bodyError}, proxy.conf.ResampleTraces);
    // Both ways consume the reader, so exactly one of them may run for a request.
    if (proxy.conf.ResampleTraces) return storeReceivedTraces(proxy.orchestrator, std::move(w), *reader);
    return passThrough(proxy, std::move(w), r, *reader);
  });
}

}  // namespace proxy
