#include "proxy/trace_batching.h"

#include <algorithm>

#include "apm/application/application.h"
#include "apm/util/log.h"
#include "proxy/debug_log.h"
#include "proxy/instance.h"

namespace proxy {

int64_t getTraceBatchSizeForApplication(const ConfigCache& configs, const std::string& server,
                                        const std::string& apiKey) {
  auto cached = configs.cachedConfig(server);
  if (!cached || !cached->Config) return kDefaultTraceBatchSize;
  auto it = cached->Config->find(apiKey);
  if (it == cached->Config->end() || !it->second) return kDefaultTraceBatchSize;
  return it->second->TracesBatch;
}

std::expected<void, apm::sender::Error> submitMultipartTraces(apm::sender::Sender& sender,
                                                              const TraceBatchMetadata& metadata,
                                                              const apm::multipart::PartMap& parts) {
  auto md = apm::json::Encode(metadata);
  if (!md) {
    limitedDebugLog("failed to marshal trace metadata: {}\n", md.error().message);
    return std::unexpected(apm::sender::Error(md.error().message));
  }
  apm::multipart::MultipartBody body = apm::multipart::BuildMultipartBody(*md, parts, true);
  auto sent = sender.Send(body.body, kTracesPath, {{"Content-Type", body.contentType}});
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

bool holdTrace(const std::string& apiKey, const apm::records::Profile& trace, std::vector<apm::model::HeldTrace>& out) {
  // Encoded into a scratch buffer and copied at its exact size: a string
  // grown while encoding would hold up to twice the bytes until the minute ends.
  thread_local std::string scratch;
  scratch.clear();
  if (auto s = apm::json::EncodeAppend(trace, scratch); !s) {
    limitedDebugLog("failed to marshal trace data for application with key {}: {}\n",
                    apm::application::AnonymizeApiKey(apiKey), s.error().message);
    return false;
  }
  out.push_back(apm::model::HeldTrace{std::string(scratch), trace.Server});
  if (scratch.capacity() > (1u << 20)) std::string().swap(scratch);  // one huge trace keeps nothing
  return true;
}

namespace {

using Traces = std::vector<apm::model::HeldTrace>;

void RaiseAdjustmentOn413(std::atomic<int64_t>& traceBatchSizeAdjustment, const apm::sender::Error& e) {
  if (!e.IsHttpError() || e.StatusCode() != 413) return;
  // Concurrent submissions may see 413 together: never past the maximum.
  int64_t cur = traceBatchSizeAdjustment.load();
  while (cur < kMaxTraceBatchSizeAdjustment &&
         !traceBatchSizeAdjustment.compare_exchange_weak(cur, cur + kTraceBatchSizeStep)) {
  }
}

class Batcher {
 public:
  Batcher(Instance& proxy, const std::string& environment) : proxy_(proxy), environment_(environment) { Reset(); }

  // Adds traces [p, q) of one application as its part.
  void Add(const std::string& apiKey, const Traces& traces, size_t p, size_t q, bool logOutgoing) {
    size_t size = 2;
    for (size_t i = p; i < q; ++i) size += traces[i].json.size() + 1;
    std::string json;
    json.reserve(size);
    json += '[';
    for (size_t i = p; i < q; ++i) {
      if (i > p) json += ',';
      json += traces[i].json;
    }
    json += ']';
    if (logOutgoing && proxy_.conf.LogOutgoingPayloads)
      apm::util::StdLog().Printf("[outgoing] payload traces: {}", json);
    metadata_.Applications.push_back({apiKey});
    parts_.insert_or_assign(apiKey, std::move(json));
  }

  // Sends the batch and starts a fresh one, whatever the answer: a failed
  // batch is dropped (the retry buffer, when enabled, had its chance inside
  // the send), so no application ever appears twice in one request.
  void Submit() {
    proxy_.submissions.Count(SubmissionKind::kTraces, SubmissionOutcome::kStarted);
    const auto start = std::chrono::steady_clock::now();
    auto sent = submitMultipartTraces(*proxy_.sender, metadata_, parts_);
    proxy_.metrics.backendAnswer.At(static_cast<size_t>(SubmissionKind::kTraces))
        .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    proxy_.submissions.Count(SubmissionKind::kTraces,
                             sent ? SubmissionOutcome::kSucceeded : SubmissionOutcome::kFailed);
    if (!sent) {
      RaiseAdjustmentOn413(proxy_.traceBatchSizeAdjustment, sent.error());
      apm::util::StdLog().LimitedPrintf("Failed to submit multipart traces: {}\n", sent.error().Text());
    }
    Reset();
  }

  int64_t n = 0;  // traces in the current batch

 private:
  void Reset() {
    metadata_ = TraceBatchMetadata{};
    metadata_.Environment = environment_;
    parts_.clear();
    n = 0;
  }

  Instance& proxy_;
  const std::string& environment_;
  TraceBatchMetadata metadata_;
  apm::multipart::PartMap parts_;
};

}  // namespace

void submitAggregatedTraces(Instance& proxy, const std::string& environment, const AggregateMap& aggregates) {
  Batcher batch(proxy, environment);
  for (const auto& [apiKey, aggregate] : aggregates) {
    if (!aggregate) continue;
    const Traces& traces = aggregate->traces;
    const int64_t L = static_cast<int64_t>(traces.size());
    if (L == 0) continue;
    // The configured size comes from the backend: compared before the
    // subtraction so that no value of it can overflow.
    const int64_t configured = getTraceBatchSizeForApplication(proxy.configs, traces.front().server, apiKey);
    const int64_t adjustment = proxy.traceBatchSizeAdjustment.load();
    const int64_t B = configured < minTraceBatchSize + adjustment ? minTraceBatchSize : configured - adjustment;
    const int64_t r = B - batch.n;
    int64_t p = 0;
    if (L > r) {
      // The application does not fit: top the batch up and send it.
      if (r > 0) batch.Add(apiKey, traces, 0, static_cast<size_t>(r), false);
      batch.Submit();
      p = std::max<int64_t>(r, 0);
    }
    for (; p < L; p += B) {
      const int64_t q = std::min(L, p + B);
      batch.Add(apiKey, traces, static_cast<size_t>(p), static_cast<size_t>(q), true);
      batch.n += q - p;
      if (batch.n == B) batch.Submit();
    }
  }
  if (batch.n >= 1) batch.Submit();
}

}  // namespace proxy
