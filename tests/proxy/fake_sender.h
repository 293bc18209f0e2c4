// A sender for the proxy's unit tests: records every send and answers from
// a function of the test's own, with no backend.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apm/sender/sender.h"

namespace testutil {

class FakeSender final : public apm::sender::Sender {
 public:
  struct Call {
    std::string body, path;
    apm::sender::HeaderMap headers;
  };
  using Answer = std::function<std::expected<std::string, apm::sender::Error>(const Call&)>;

  // Without an answer every send succeeds with "{}".
  explicit FakeSender(Answer answer = {}) : answer_(std::move(answer)) {}

  const apm::sender::HttpClient& Client() const override { return *client_; }
  std::expected<std::string, apm::sender::Error> Send(std::string_view payload, std::string_view path,
                                                      const apm::sender::HeaderMap& headers) override {
    Call call{std::string(payload), std::string(path), headers};
    Answer answer;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      answer = answer_;
    }
    if (!answer) return std::string("{}");
    return answer(call);
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  mutable std::mutex mu_;
  Answer answer_;            // guarded by mu_
  std::vector<Call> calls_;  // guarded by mu_
  std::unique_ptr<apm::sender::HttpClient> client_ = std::move(*apm::sender::HttpClient::New({}, {}));
};

}  // namespace testutil
