// A connection stand-in for fuzzing a session: no socket, no TLS, no threads.
// Output is counted and dropped as if the client read it at once; handler
// replies and posted work run after each piece of input, as the I/O thread
// would run them later.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/session.h"

class FuzzHost final : public net::SessionHost {
 public:
  FuzzHost() {
    settings_.limits.maxBodyBytes = 64 * 1024;  // small, so the fuzzer reaches them
    settings_.limits.maxBodyBytesHeld = 96 * 1024;
    settings_.limits.maxConcurrentStreams = 8;
    settings_.readTimeout = std::chrono::milliseconds(1000);
    settings_.bodies = std::make_shared<net::BodyBudget>(settings_.limits.maxBodyBytesHeld);
    settings_.limits.maxAnswerBytesHeld = 100;  // a few answers (Settle's are up to 68 bytes)
    settings_.answers = std::make_shared<net::BodyBudget>(settings_.limits.maxAnswerBytesHeld);
    settings_.counters = std::make_shared<net::ServerCounters>();  // refusals are counted
  }
  void Attach(net::Session* s) { session_ = s; }

  // After a piece of input: answers what was dispatched (every third one as
  // a handler fault), runs posted work, and lets the output drain.
  void Settle() {
    for (int round = 0; round < 8 && !closed_; ++round) {
      auto replies = std::move(replies_);
      replies_.clear();
      auto posted = std::move(posted_);
      posted_.clear();
      if (replies.empty() && posted.empty() && out_ == 0) break;
      for (auto& r : replies) {
        if (closed_) break;
        net::Response resp;
        resp.header.Set("X-Reply", "1");
        resp.body.assign(static_cast<size_t>(17 * (++answered_ % 5)), 'r');
        resp.Finish();
        if (answered_ % 3 == 0)
          r(net::HandlerResult::Fault());
        else
          r(std::move(resp));
      }
      for (auto& f : posted)
        if (!closed_) f();
      if (out_ > 0 && !closed_) {
        out_ = 0;
        session_->OnDrained();
      }
    }
  }

  void SendPlain(std::string_view bytes) override {
    if (!closed_) out_ += bytes.size();
  }
  size_t PendingBytes() const override { return out_; }
  void Flush() override {}
  void Dispatch(net::Request req, net::BodyCharge charge, net::Reply reply) override {
    (void)req;
    charge.Release();
    replies_.push_back(std::move(reply));
  }
  bool HoldAnswer(net::BodyCharge& charge, size_t bytes) override {
    charge = net::BodyCharge(settings_.answers);
    return charge.Add(bytes);
  }
  void ArmTimer(net::Clock::time_point) override {}
  void SetReading(bool) override {}
  void CloseGracefully() override { Close(); }
  void CloseLingering(net::Clock::time_point) override { Close(); }
  void CloseNow() override { Close(); }
  bool Closed() const override { return closed_; }
  void Post(std::function<void()> fn) override { posted_.push_back(std::move(fn)); }
  void FreeIdleBuffers() override {}
  bool ShuttingDown() const override { return false; }
  const std::string& Remote() const override { return remote_; }
  void Log(std::string_view, std::string_view) const override {}
  const net::SessionSettings& Settings() const override { return settings_; }

 private:
  void Close() {
    if (closed_) return;
    closed_ = true;
    if (session_) session_->OnClose();
  }
  net::Session* session_ = nullptr;
  net::SessionSettings settings_;
  std::string remote_ = "127.0.0.1:1";
  std::vector<net::Reply> replies_;
  std::vector<std::function<void()>> posted_;
  size_t out_ = 0;
  size_t answered_ = 0;
  bool closed_ = false;
};

// Feeds input to a session in pieces whose sizes come from the input's first
// byte, so that the fuzzer tries the same bytes split in different places.
inline void FeedInPieces(net::Session& s, FuzzHost& host, std::string_view in) {
  size_t piece = 1;
  if (!in.empty()) {
    piece = static_cast<unsigned char>(in[0]) * 61 % 8192 + 1;
    in.remove_prefix(1);
  }
  while (!in.empty() && !host.Closed()) {
    size_t n = std::min(piece, in.size());
    s.OnData(in.data(), n);
    in.remove_prefix(n);
    host.Settle();
  }
  if (!host.Closed()) {
    s.OnTimer();
    host.Settle();
  }
  if (!host.Closed()) {
    s.OnPeerClosed();
    host.Settle();
  }
}
