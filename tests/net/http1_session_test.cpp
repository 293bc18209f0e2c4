#include "net/http1_session.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/session.h"

namespace {

// A connection stand-in that keeps what the session writes: no socket, no
// TLS, no real timers. Requests dispatched during a piece of input are
// answered 200 once the piece is taken, as the handler pool would answer
// them later on the I/O thread, and the output then counts as written.
class RecordingHost final : public net::SessionHost {
 public:
  explicit RecordingHost(size_t maxHeaderBytes) {
    settings_.limits.maxHeaderBytes = maxHeaderBytes;
    settings_.bodies = std::make_shared<net::BodyBudget>(settings_.limits.maxBodyBytesHeld);
    settings_.answers = std::make_shared<net::BodyBudget>(settings_.limits.maxAnswerBytesHeld);
    settings_.counters = std::make_shared<net::ServerCounters>();
  }
  void Attach(net::Session* s) { session_ = s; }

  void Settle() {
    for (int round = 0; round < 8 && !closed_ && (!replies_.empty() || unwritten_); ++round) {
      auto replies = std::move(replies_);
      replies_.clear();
      for (auto& r : replies) {
        if (closed_) break;
        net::Response resp;
        resp.body = "ok";
        resp.Finish();
        r(std::move(resp));
      }
      if (unwritten_ && !closed_) {
        unwritten_ = false;
        session_->OnDrained();
      }
    }
  }

  const std::string& Output() const { return out_; }

  void SendPlain(std::string_view bytes) override {
    if (closed_) return;
    out_ += bytes;
    unwritten_ = true;
  }
  size_t PendingBytes() const override { return 0; }
  void Flush() override {}
  void Dispatch(net::Request, net::BodyCharge charge, net::Reply reply) override {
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
  void Post(std::function<void()> fn) override { fn(); }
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
  std::string out_;
  bool unwritten_ = false;
  bool closed_ = false;
};

// The status codes of the answers in `out`, in order (no answer body here
// holds "HTTP/1.").
std::vector<int> Statuses(const std::string& out) {
  std::vector<int> codes;
  for (size_t at = out.find("HTTP/1."); at != std::string::npos; at = out.find("HTTP/1.", at + 1))
    codes.push_back(std::stoi(out.substr(at + 9, 3)));
  return codes;
}

// Feeds `in` to a fresh session, cut at the given offsets, and returns the
// statuses it answered with.
std::vector<int> Answers(std::string_view in, const std::vector<size_t>& cuts, size_t maxHeaderBytes) {
  RecordingHost host(maxHeaderBytes);
  auto session = net::NewHttp1Session(host);
  host.Attach(session.get());
  session->Start();
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size() && !host.Closed(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : in.size();
    if (to > from) session->OnData(in.data() + from, to - from);
    from = to;
    host.Settle();
  }
  if (!host.Closed()) session->OnClose();
  return Statuses(host.Output());
}

// A GET whose head is exactly `size` bytes (a padding field makes up the rest).
std::string HeadOfSize(size_t size, std::string_view extra = "") {
  std::string h = "GET /a HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "X-Pad: ";
  const size_t rest = std::string_view("\r\n\r\n").size();
  if (h.size() + rest < size) h.append(size - h.size() - rest, 'p');
  return h + "\r\n\r\n";
}

TEST(Http1Session, AnswerDoesNotDependOnWhereTheRequestIsSplit) {
  const std::string fold = "GET /a HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n";
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n";
  struct Case {
    std::string name, request;
    std::vector<int> expect;  // however the request is cut
    size_t maxHeaderBytes = 64 * 1024;
  } cases[] = {
      {"folded with a space", fold, {400}},
      {"folded with a tab, first field", "GET /a HTTP/1.1\r\nX-A: 1\r\n\t2\r\nHost: x\r\n\r\n", {400}},
      {"line after the request line starts with a space", "GET /a HTTP/1.1\r\n X-A: 1\r\nHost: x\r\n\r\n", {400}},
      {"folded after a bare line feed", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: 1\n 2\r\n\r\n", {400}},
      {"plain head", get, {200}},
      {"bare line feeds", "GET /a HTTP/1.1\nHost: x\n\n", {400}},
      {"bare line feed inside a field line", "GET /a HTTP/1.1\r\nHost: x\nX-A: 1\r\n\r\n", {400}},
      // A line feed and a space in a body are not a fold.
      {"body with a line feed and a space", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\nab\r\n cd", {200}},
      {"chunked body with a line feed and a tab",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n\r\n\t \r\n0\r\n\r\n",
       {200}},
      {"pipelined plain then folded", get + fold, {200, 400}},
      {"pipelined after a body that ends in a line feed",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n\n" + fold,
       {200, 400}},
      {"missing Host", "GET /a HTTP/1.1\r\nX-A: 1\r\n\r\n", {400}},
      {"unsupported Transfer-Encoding", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", {400}},
      // The header limit counts the whole head, request line included.
      {"head of the limit", HeadOfSize(128), {200}, 128},
      {"head a byte over the limit", HeadOfSize(129), {431}, 128},
      {"short fields over the limit",
       [] {
         std::string h = "GET /a HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 12; ++i) h += "X-F: 0123456789\r\n";
         return h + "\r\n";
       }(),
       {431},
       128},
      {"fold within the limit, head over it", HeadOfSize(300, "X-A: 1\r\n 2\r\n"), {400}, 128},
      {"fold past the limit", HeadOfSize(200).substr(0, 198) + "X-A: 1\r\n 2\r\n\r\n", {431}, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Answers(c.request, {}, c.maxHeaderBytes), c.expect) << "in one piece";
    std::vector<size_t> everyByte;
    for (size_t at = 1; at < c.request.size(); ++at) {
      EXPECT_EQ(Answers(c.request, {at}, c.maxHeaderBytes), c.expect) << "split at " << at;
      everyByte.push_back(at);
    }
    EXPECT_EQ(Answers(c.request, everyByte, c.maxHeaderBytes), c.expect) << "a byte at a time";
  }
}

}  // namespace
