/*
 * Keeps the last configuration per server for concurrent readers: updateConfigs decodes an answer
 * and passes its records to Store, and cachedConfig hands out shared pointers to the immutable
 * copies.
 */
#include "proxy/config_cache.h"

#include "apm/json/json.h"
#include "proxy/debug_log.h"

namespace proxy {

ConfigCache::Entry ConfigCache::cachedConfig(const std::string& server) const {
  base::ReaderLock lock(mu_);
  auto it = configs_.find(server);
  return it == configs_.end() ? nullptr : it->second;
}

void ConfigCache::updateConfigs(std::string_view body) {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  // Zero is reserved for "no answer yet", so a clock reading of exactly zero is stored as 1.
  lastAnswer_.store(now == 0 ? 1 : now, std::memory_order_relaxed);
  auto answer = apm::json::Decode<apm::records::ConfigAnswer>(body);
  if (!answer) {
    limitedDebugLog("failed to unmarshal response: {}\n", answer.error().message);
    return;
  }
  if (!*answer) return;
  for (auto& [server, record] : **answer) {
    if (!record) continue;
    record->SubmitInterval = kKnownServerSubmitInterval;
    // Store locks per record, so a reader may briefly see new records for some servers and old
    // ones for others.
    Store(server, std::move(*record));
  }
}

void ConfigCache::Store(const std::string& server, apm::records::ConfigResponse record) {
  // Allocated before locking, which keeps the exclusive section short.
  auto stored = std::make_shared<const apm::records::ConfigResponse>(std::move(record));
  base::WriterLock lock(mu_);
  configs_.insert_or_assign(server, std::move(stored));
}

std::optional<std::chrono::steady_clock::time_point> ConfigCache::LastAnswer() const {
  const int64_t at = lastAnswer_.load(std::memory_order_relaxed);
  if (at == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
}

size_t ConfigCache::Size() const {
  base::ReaderLock lock(mu_);
  return configs_.size();
}

}  // namespace proxy
