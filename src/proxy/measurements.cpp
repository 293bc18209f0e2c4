/*
 * Takes a daemon's upload from form to answer. The form is read and checked as a whole before a
 * task is queued, so a refused upload leaves nothing with the orchestrator. The answer comes from
 * the configuration cache and does not depend on what becomes of the queued tasks.
 */
#include "proxy/measurements.h"

#include "apm/records/config.h"
#include "apm/records/server_metadata.h"
#include "proxy/daemon_api.h"
#include "proxy/debug_log.h"
#include "proxy/instance.h"
#include "proxy/panic.h"
#include "proxy/relay.h"
#include "proxy/upload.h"

namespace proxy {

net::Response multipartMeasurementsController(Instance& proxy, const net::Request& r) {
  return RecoverPanic("multipartMeasurementsController", [&] {
    net::Response w = JsonResponse();
    // A body cut short is no form, whatever its first bytes say.
    if (r.bodyError) {
      sendErrorResponse(w, 400, "Request is not multipart.");
      return w;
    }
    auto upload = readMeasurementsUpload(r.header.Get("Content-Type"), r.rawQuery, r.body, getDaemonVersion(r));
    if (!upload) {
      if (!upload.error().detail.empty()) limitedDebugLog("failed to unmarshal metadata: {}\n", upload.error().detail);
      sendErrorResponse(w, upload.error().status, upload.error().message);
      return w;
    }
    // Counts accepted forms, not applications: an upload listing three keys adds 1 here.
    proxy.debugInfo.MonitoringPayloads.fetch_add(1);
    upload->ForEachListedField([&](const std::string& key, const std::shared_ptr<const std::string>& data) {
      auto task = std::make_unique<MeasurementsOrchestrationTask>();
      task->ApiKey = key;
      task->data = data;
      // The tasks of one upload refer to the same server record, which must therefore not be
      // changed from here on.
      task->Metadata = upload->metadata;
      proxy.orchestrator.SendMeasurements(std::move(task));
    });

    ConfigCache::Entry cached = proxy.configs.cachedConfig(upload->metadata->Server);
    // Used when the cache has no entry for this server; it sets the submit interval and leaves the
    // other fields at their defaults.
    apm::records::ConfigResponse fallback;
    fallback.SubmitInterval = kDefaultSubmitInterval;
    auto body = apm::json::Encode(cached ? *cached : fallback);
    if (!body) {
      limitedDebugLog("failed to marshal config: {}\n", body.error().message);
      // The tasks are already queued at this point, so this 500 does not mean that the
      // measurements were refused.
      sendErrorResponse(w, 500, "Failed to marshal config.");
      return w;
    }
    w.status = 200;
    w.body = std::move(*body);
    return w;
  });
}

}  // namespace proxy
