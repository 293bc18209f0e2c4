#include "proxy/measurements.h"

#include <unordered_map>

#include "apm/records/config.h"
#include "apm/records/server_metadata.h"
#include "net/multipart.h"
#include "proxy/backend.h"
#include "proxy/config.h"
#include "proxy/controller.h"
#include "proxy/orchestrator.h"
#include "proxy/relay.h"
#include "proxy/utils.h"

namespace proxy {

namespace {

// The first value of a form field, or null when there is none.
std::string* FirstValue(net::Form& form, const std::string& name) {
  auto it = form.value.find(name);
  if (it == form.value.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

void TrimQuotes(std::string& s) {
  const auto first = s.find_first_not_of("'\"");
  if (first == std::string::npos) {
    s.clear();
    return;
  }
  s.erase(s.find_last_not_of("'\"") + 1);
  s.erase(0, first);
}

}  // namespace

void multipartMeasurementsController(net::ResponseWriter& w, const net::Request& r) {
  RecoverPanic("multipartMeasurementsController", [&] {
    w.Header().Set("Content-Type", kJsonContentType);
    // A body cut short is no form, whatever its first bytes say.
    if (r.bodyError) {
      sendErrorResponse(w, 400, "Request is not multipart.");
      return;
    }
    auto form = net::ParseMultipartForm(r.header.Get("Content-Type"), r.rawQuery, r.body, kMeasurementsFormMemory);
    if (!form) {
      sendErrorResponse(w, 400, "Request is not multipart.");
      return;
    }
    const std::string* metadataText = FirstValue(*form, "metadata");
    if (metadataText == nullptr || metadataText->empty()) {
      sendErrorResponse(w, 400, "Metadata not provided.");
      return;
    }
    auto metadata = std::make_shared<apm::records::AggregatedMeasurementsMap>();
    if (auto decoded = apm::json::DecodeInto(*metadataText, *metadata); !decoded) {
      debugLog("failed to unmarshal metadata: {}\n", decoded.error().message);
      sendErrorResponse(w, 400, "Metadata is not valid.");
      return;
    }
    TrimQuotes(metadata->Server);
    if (std::string version = getDaemonVersion(r); !version.empty()) {
      if (!metadata->Variables) metadata->Variables.emplace();
      (*metadata->Variables)["dv"] = std::move(version);
    }
    debugInfo.MonitoringPayloads.fetch_add(1);

    if (metadata->Apps) {
      // A key listed twice is queued twice; its field is copied for all but
      // the last use and moved for that one.
      std::unordered_map<std::string_view, int> usesLeft;
      for (const auto& key : *metadata->Apps) ++usesLeft[key];
      for (const auto& key : *metadata->Apps) {
        const bool last = --usesLeft[key] == 0;
        std::string* field = FirstValue(*form, key);
        if (field == nullptr || field->empty()) continue;
        auto task = std::make_unique<MeasurementsOrchestrationTask>();
        task->ApiKey = key;
        task->data = last ? std::move(*field) : *field;
        task->Metadata = metadata;
        getOrchestrator().SendMeasurements(std::move(task));
      }
    }

    std::shared_ptr<const apm::records::ConfigResponse> cached = cachedConfig(metadata->Server);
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
