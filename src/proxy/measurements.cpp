#include "proxy/measurements.h"

#include "apm/records/config.h"
#include "apm/records/server_metadata.h"
#include "proxy/controller.h"
#include "proxy/instance.h"
#include "proxy/relay.h"
#include "proxy/upload.h"
#include "proxy/utils.h"

namespace proxy {

void multipartMeasurementsController(Instance& proxy, net::ResponseWriter& w, const net::Request& r) {
  RecoverPanic("multipartMeasurementsController", [&] {
    w.Header().Set("Content-Type", kJsonContentType);
    // A body cut short is no form, whatever its first bytes say.
    if (r.bodyError) {
      sendErrorResponse(w, 400, "Request is not multipart.");
      return;
    }
    auto upload = readMeasurementsUpload(r.header.Get("Content-Type"), r.rawQuery, r.body, getDaemonVersion(r));
    if (!upload) {
      if (!upload.error().detail.empty()) debugLog("failed to unmarshal metadata: {}\n", upload.error().detail);
      sendErrorResponse(w, upload.error().status, upload.error().message);
      return;
    }
    proxy.debugInfo.MonitoringPayloads.fetch_add(1);
    upload->ForEachListedField([&](const std::string& key, const std::shared_ptr<const std::string>& data) {
      auto task = std::make_unique<MeasurementsOrchestrationTask>();
      task->ApiKey = key;
      task->data = data;
      task->Metadata = upload->metadata;
      proxy.orchestrator.SendMeasurements(std::move(task));
    });

    ConfigCache::Entry cached = proxy.configs.cachedConfig(upload->metadata->Server);
    apm::records::ConfigResponse fallback;
    fallback.SubmitInterval = kDefaultSubmitInterval;
    auto body = apm::json::Encode(cached ? *cached : fallback);
    if (!body) {
      debugLog("failed to marshal config: {}\n", body.error().message);
      sendErrorResponse(w, 500, "Failed to marshal config.");
      return;
    }
    w.WriteHeader(200);
    w.Write(*body);
  });
}

}  // namespace proxy
