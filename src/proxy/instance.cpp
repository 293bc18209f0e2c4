#include "proxy/instance.h"

#include <utility>

#include "proxy/measurements.h"
#include "proxy/profile.h"
#include "proxy/relay.h"
#include "proxy/submission.h"

namespace proxy {

namespace {

OrchestratorOptions BindOrchestrator(Instance& proxy, const InstanceOptions& o) {
  OrchestratorOptions options;
  options.tick = o.tick;
  options.submissionSpacing = o.submissionSpacing;
  options.maxHeldTraceBytes = o.maxHeldTraceBytes;
  options.start = [&proxy](OrchestratorOptions::Jobs jobs) {
    if (!jobs.empty()) proxy.metrics.SubmissionDue(std::chrono::steady_clock::now());
    proxy.submissionStarter.StartPrepared(std::move(jobs));
  };
  options.measurementsWait = &proxy.metrics.queueWait.At(ProxyMetrics::kMeasurementsQueue);
  options.tracesWait = &proxy.metrics.queueWait.At(ProxyMetrics::kTracesQueue);
  options.submit = [&proxy](const std::string& environment, ServerMap servers, AggregateMap aggregates) {
    return prepareAggregations(proxy, environment, std::move(servers), std::move(aggregates));
  };
  options.submitNewServer = [&proxy](const std::string& apiKey, std::shared_ptr<const std::string> data,
                                     ServerRecord metadata, TaskStarter::Slot slot) {
    submitNewServerWithMeasurements(proxy, apiKey, std::move(data), std::move(metadata), std::move(slot));
  };
  return options;
}

}  // namespace

Instance::Instance(Config config, std::unique_ptr<apm::sender::Sender> backendSender, const InstanceOptions& options)
    : conf(std::move(config)),
      sender(std::move(backendSender)),
      submissionStarter(options.maxRunningSubmissions, options.maxWaitingSubmissions),
      orchestrator(BindOrchestrator(*this, options), configs, debugInfo) {
  RegisterMetrics(*this);
}

Instance::~Instance() {
  // No new submissions, then those already running end before what they borrow goes.
  orchestrator.Stop();
  submissionStarter.Stop();
  submissionStarter.WaitIdle(std::chrono::seconds(60));
}

Controllers Instance::controllers() {
  Controllers c;
  auto bind = [this](net::Response (*controller)(Instance&, const net::Request&)) {
    return [this, controller](const net::Request& r) { return controller(*this, r); };
  };
  c.multipartMeasurementsController = bind(multipartMeasurementsController);
  c.profileController = bind(profileController);
  c.multipartProfileController = bind(multipartProfileController);
  c.configController = bind(configController);
  c.crashController = bind(crashController);
  c.claimPartnerController = bind(claimPartnerController);
  return c;
}

}  // namespace proxy
