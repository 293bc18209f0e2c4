#include "proxy/submission.h"

#include <expected>
#include <thread>
#include <vector>

#include "apm/multipart/form_body.h"
#include "apm/util/codec.h"
#include "apm/util/log.h"
#include "proxy/debug_log.h"
#include "proxy/instance.h"
#include "proxy/panic.h"
#include "proxy/trace_batching.h"

namespace proxy {

namespace {

// Why a submission did not reach the backend.
struct SubmitError {
  enum class Kind {
    kMetadata,  // the metadata could not be encoded: nothing was sent
    kSend,      // the backend refused it or could not be reached
  };
  Kind kind;
  std::string text;
  bool refused = false;  // the backend answered 4xx: it will not take this data
  Loss loss = Loss::kFailed;
};

// What the ledger calls a failed send: the retry buffer says when it let the
// request go without resending it.
Loss LossOf(const apm::sender::Error& e) {
  if (e.Text() == apm::sender::kDroppedForRoomText) return Loss::kBufferFull;
  if (e.Text() == apm::sender::kDiscardedTooOldText) return Loss::kExpired;
  return Loss::kFailed;
}

using Outcome = std::expected<void, SubmitError>;
using OnOutcome = std::move_only_function<void(Outcome)>;

// The one path of both submissions: the metadata of `servers` (taken over),
// "metadata" and the parts in one multipart body (the parts encoded when
// `encode`; they are freed once in the body), the send, and on success the
// certificate marked sent and the answer's configurations cached. `then`
// gets the outcome: at once when nothing was sent, else on a thread of the
// slot's starter once the backend has answered.
void Submit(Instance& proxy, SubmissionKind kind, const std::string& environment, ServerMap& servers,
            apm::multipart::PartMap parts, bool encode, TaskStarter::Slot slot, OnOutcome then) {
  proxy.submissions.Count(kind, SubmissionOutcome::kStarted);
  // Counted once whatever the outcome.
  then = [&proxy, kind, then = std::move(then)](Outcome sent) mutable {
    proxy.submissions.Count(kind, sent ? SubmissionOutcome::kSucceeded : SubmissionOutcome::kFailed);
    then(std::move(sent));
  };
  std::vector<std::string> apps;
  apps.reserve(parts.size());
  for (const auto& [key, part] : parts) apps.push_back(key);
  Metadata md = newMetadata(proxy, environment, servers, apps);
  auto mdJson = apm::json::Encode(md);
  if (!mdJson) {
    then(std::unexpected(SubmitError{SubmitError::Kind::kMetadata, mdJson.error().message}));
    return;
  }
  apm::multipart::MultipartBody body = apm::multipart::BuildMultipartBody(*mdJson, parts, encode);
  parts.clear();
  const bool carriesCertificate = !md.Certificate.empty();
  auto payload = std::make_shared<const std::string>(std::move(body.body));
  const auto sent = std::chrono::steady_clock::now();
  proxy.sender->SendAsync(
      std::move(payload), kSubmissionPath, {{"Content-Type", body.contentType}},
      [&proxy, slot = std::move(slot), carriesCertificate, kind, sent,
       then = std::move(then)](std::expected<std::string, apm::sender::Error> answer) mutable {
        proxy.metrics.backendAnswer.At(static_cast<size_t>(kind))
            .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
        // The answer is handled off the sender's thread: caching it decodes JSON.
        std::move(slot).Then([&proxy, carriesCertificate, answer = std::move(answer),
                              then = std::move(then)](TaskStarter::Slot) mutable {
          RecoverPanic("submission answer", [&] {
            if (!answer) {
              then(std::unexpected(SubmitError{SubmitError::Kind::kSend, answer.error().Text(),
                                               answer.error().IsHttpError(), LossOf(answer.error())}));
              return;
            }
            if (carriesCertificate) proxy.sentCert.store(true);
            proxy.configs.updateConfigs(*answer);
            then({});
          });
        });
      });
}

// What a minute's submission reports when it fails, and its requests settled.
OnOutcome ReportMinute(size_t entries, Held held) {
  return [entries, held = std::move(held)](Outcome sent) mutable {
    if (sent) {
      held.Submitted();
      return;
    }
    held.Lost(sent.error().loss);
    if (sent.error().kind == SubmitError::Kind::kMetadata) {
      debugLog("failed to marshal metadata for monitoring data: {}\n", sent.error().text);
    } else {
      apm::util::StdLog().Printf(
          "failed to send monitoring data with {} entries to quorvane backend due to error: {}\n", entries,
          sent.error().text);
    }
  };
}

}  // namespace

void submitAggregations(Instance& proxy, const std::string& environment, ServerMap servers, AggregateMap aggregates,
                        int64_t delayMs, TaskStarter::Slot slot, Held held) {
  RecoverPanic("submitAggregations", [&] {
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (proxy.conf.ResampleTraces) submitAggregatedTraces(proxy, environment, aggregates);
    apm::multipart::PartMap parts = serializeAggregates(aggregates);
    const size_t entries = aggregates.size();
    aggregates.clear();  // the encoded parts are all that is sent; free the rest now
    Submit(proxy, SubmissionKind::kMinute, environment, servers, std::move(parts), true, std::move(slot),
           ReportMinute(entries, std::move(held)));
  });
}

Job prepareAggregations(Instance& proxy, const std::string& environment, ServerMap servers, AggregateMap aggregates,
                        Held held) {
  if (proxy.conf.ResampleTraces) {
    return [&proxy, environment, servers = std::move(servers), aggregates = std::move(aggregates),
            held = std::move(held)](TaskStarter::Slot slot) mutable {
      submitAggregations(proxy, environment, std::move(servers), std::move(aggregates), 0, std::move(slot),
                         std::move(held));
    };
  }
  apm::multipart::PartMap parts;
  const size_t entries = aggregates.size();
  RecoverPanic("prepareAggregations", [&] {
    apm::multipart::PartMap json = serializeAggregates(aggregates);
    aggregates.clear();
    std::string encoded;
    for (auto& [key, text] : json) {
      encoded.clear();
      apm::util::AppendGzipBase64(encoded, text);
      std::string().swap(text);
      parts.emplace(key, std::string(encoded));  // at its exact size: it waits for its start time
    }
  });
  return [&proxy, environment, servers = std::move(servers), parts = std::move(parts), entries,
          held = std::move(held)](TaskStarter::Slot slot) mutable {
    RecoverPanic("submitAggregations", [&] {
      Submit(proxy, SubmissionKind::kMinute, environment, servers, std::move(parts), false, std::move(slot),
             ReportMinute(entries, std::move(held)));
    });
  };
}

void submitNewServerWithMeasurements(Instance& proxy, const std::string& apiKey,
                                     std::shared_ptr<const std::string> data, ServerRecord metadata,
                                     TaskStarter::Slot slot, Held held) {
  RecoverPanic("submitNewServerWithMeasurements", [&] {
    if (!data) return;
    apm::multipart::PartMap parts{{apiKey, *data}};
    // The record is shared with the upload's other tasks and read only.
    const apm::records::AggregatedMeasurementsMap empty;
    const auto& record = metadata ? *metadata : empty;
    std::string environment = record.Environment;
    ServerMap servers;
    servers.emplace(record.Server, metadata);
    Submit(proxy, SubmissionKind::kNewServer, environment, servers, std::move(parts), false, std::move(slot),
           [&proxy, apiKey, data = std::move(data), metadata = std::move(metadata),
            held = std::move(held)](Outcome sent) mutable {
             if (sent) {
               held.Submitted();
               return;
             }
             if (sent.error().kind == SubmitError::Kind::kMetadata) {
               held.Lost(Loss::kFailed);
               debugLog("failed to marshal metadata: {}\n", sent.error().text);
               return;
             }
             debugLog("failed to send performance data for new server: {}\n", sent.error().text);
             // A backend that could not be reached (after the retries the
             // options allow) loses nothing: the measurements join their
             // environment's minute, whose submission brings the server's
             // configuration. Data the backend refused, or a dry run, stays
             // as it was.
             if (sent.error().refused || proxy.conf.DryRun || !metadata) {
               held.Lost(Loss::kFailed);
               return;
             }
             auto task = std::make_unique<MeasurementsOrchestrationTask>();
             task->ApiKey = apiKey;
             task->data = std::move(data);
             task->Metadata = std::move(metadata);
             task->forwardFailed = true;
             task->held = std::move(held);
             proxy.orchestrator.SendMeasurements(std::move(task));
           });
  });
}

}  // namespace proxy
