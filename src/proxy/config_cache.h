// The configuration answers the daemons are given: server name to the
// configuration the backend last returned for it, filled from every accepted
// submission's answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "apm/records/config.h"
#include "base/mutex.h"

namespace proxy {

// Daemons are told to upload once a minute once the backend knows them.
inline constexpr int64_t kKnownServerSubmitInterval = 60;

class ConfigCache {
 public:
  // A stored record is never changed, only replaced, so a reader may keep
  // using it after the look-up.
  using Entry = std::shared_ptr<const apm::records::ConfigResponse>;

  // The cached configuration of a server, or null.
  [[nodiscard]] Entry cachedConfig(const std::string& server) const;
  // Whether the backend has answered for this server: its uploads are then merged.
  [[nodiscard]] bool Known(const std::string& server) const { return cachedConfig(server) != nullptr; }

  // Stores every configuration of a backend answer (server name to record),
  // each with "submit_interval" 60. An answer that does not decode changes
  // nothing (a debug line says why), but still counts as the backend's last
  // answer: every submission the backend accepts brings its answer here.
  void updateConfigs(std::string_view body);

  // When updateConfigs was last given an answer (steady clock); none before the first.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> LastAnswer() const;

  // Stores one record as it is.
  void Store(const std::string& server, apm::records::ConfigResponse record);

  [[nodiscard]] size_t Size() const;

 private:
  std::atomic<int64_t> lastAnswer_{0};  // steady clock nanoseconds; 0: none yet
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, Entry> configs_ GUARDED_BY(mu_);
};

}  // namespace proxy
