// HTTP/1.1 on one connection: Beast's request parser with the server's
// limits (header 431, body 413, budget 503), framing checks (400), one
// request at a time, keep-alive and lingering close after a refusal.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/ascii.h"
#include "base/duration.h"
#include "net/http1_session.h"
#include "net/response_head.h"
#include "net/router.h"
#include "net/session.h"

namespace net {

namespace http = boost::beast::http;

namespace {

// A request head's bytes, looked at once each as they arrive. The parser is
// given the head only once its end has come, so that how the client split it
// changes nothing: Beast takes each complete line of a partial head (what is
// left of the input then no longer shows a folded line), counts its header
// limit afresh from what it has not taken, and once it has asked for more it
// looks for nothing but the head's end. What the parser would refuse only at
// the end of a head that may never end is refused here when its byte comes.
class HeadWatch {
 public:
  enum class Verdict {
    kMore,          // no end yet
    kEnded,         // the empty line that ends it has come, within the limit
    kFolded,        // a line break followed by a space or tab (obs-fold)
    kBareLineFeed,  // a line feed without its carriage return
    kTooLarge,      // more than the limit and no end
  };

  // Looks at the bytes of `head` (the head's bytes so far, from its first)
  // that came since the last look, up to its end; a verdict other than kMore
  // stays.
  Verdict Look(std::string_view head, size_t limit) {
    for (char c : head.substr(std::min(seen_, head.size()))) {
      if (verdict_ != Verdict::kMore) break;
      if (seen_ == limit) {
        verdict_ = Verdict::kTooLarge;
        break;
      }
      ++seen_;
      if (c == '\n' && prev_ != '\r') {
        verdict_ = Verdict::kBareLineFeed;
      } else if (prev_ == '\n' && (c == ' ' || c == '\t')) {
        verdict_ = Verdict::kFolded;
      } else {
        matched_ = c == kEnd[matched_] ? matched_ + 1 : c == '\r' ? 1 : 0;
        if (matched_ == kEnd.size()) verdict_ = Verdict::kEnded;
      }
      prev_ = c;
    }
    return verdict_;
  }

 private:
  static constexpr std::string_view kEnd = "\r\n\r\n";
  size_t seen_ = 0;
  size_t matched_ = 0;  // of kEnd, by the last bytes looked at
  char prev_ = 0;
  Verdict verdict_ = Verdict::kMore;
};

// The body of an HTTP/1.1 request as the parser reads it: only bytes that
// came are held, each charged to the budget of all bodies. Beast's
// string_body reserves the declared Content-Length before a byte arrives
// (2^47 ended the process); the declared length is checked against
// Limits::maxBodyBytes by the parser's body_limit instead.
struct RequestBody {
  struct value_type {
    std::string bytes;
    BodyCharge charge;        // the bytes held, against Limits::maxBodyBytesHeld
    bool overBudget = false;  // refused: the budget of all bodies is spent
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length) body_.bytes.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, std::uint64_t{64} * 1024)));
      ec = {};
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      size_t n = 0;
      if (!body_.charge.Add(boost::beast::buffer_bytes(buffers))) {
        body_.overBudget = true;
        ec = http::error::buffer_overflow;
        return 0;
      }
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.bytes.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// What makes a request head's framing unsafe to read (RFC 9112 sections 6.1
// and 6.3, 3.2): a Transfer-Encoding whose last coding is not chunked (the
// body's end cannot be known; Beast 1.81 reads it as no body, so the body
// would be served as the next request), Transfer-Encoding beside
// Content-Length, or more than one Host.
template <class Header>
std::optional<std::string> H1FramingError(const Header& h) {
  if (h.find(http::field::transfer_encoding) != h.end()) {
    if (!h.chunked()) return "400 Bad Request: unsupported Transfer-Encoding";
    if (h.find(http::field::content_length) != h.end()) return "400 Bad Request: Transfer-Encoding with Content-Length";
  }
  auto hosts = h.equal_range(http::field::host);
  if (hosts.first != hosts.second && std::next(hosts.first) != hosts.second)
    return "400 Bad Request: repeated Host header";
  return std::nullopt;
}

class Http1Session final : public Session {
 public:
  explicit Http1Session(SessionHost& host) : host_(host) {}

  void Start() override {
    state_ = State::WaitingFirst;
    // The first request must come within the read limit.
    armTimer(Clock::now() + host_.Settings().readTimeout);
    if (host_.ShuttingDown()) host_.CloseGracefully();
  }

  void OnData(const char* data, size_t len) override {
    inbuf_.append(data, len);
    parse();
  }

  void OnPeerClosed() override {
    // A client closing without close_notify is a normal end.
    if (state_ == State::Reading && header_done_) {
      keep_alive_ = false;
      host_.SetReading(false);
      dispatch("unexpected EOF");
      return;
    }
    if (state_ == State::InFlight) {
      // The answer may still reach a half-closed client; stop reading.
      keep_alive_ = false;
      host_.SetReading(false);
      return;
    }
    host_.CloseNow();
  }

  void OnTimer() override {
    if (Clock::now() < deadline_) return;  // re-armed meanwhile
    if (state_ == State::Reading && header_done_) {
      // The body did not arrive in time: the handler learns it as a read
      // error (and answers as for any cut body), the log says what it was.
      static constexpr std::string_view kLine = "http: request body not received within ";
      host_.Log(kLine,
                std::string(kLine) + base::FormatDuration(host_.Settings().readTimeout) + " from " + host_.Remote());
      dispatch("read tcp " + host_.Remote() + ": i/o timeout");
      return;
    }
    if (state_ != State::InFlight) {
      host_.CloseGracefully();
      return;
    }
    host_.CloseNow();
  }

  void OnDrained() override {
    // Only the answer's own write ends the request (not, say, TLS tickets
    // written while the handler runs).
    if (state_ == State::InFlight && answer_queued_) afterWrite();
  }

  void OnShutdown() override {
    if (state_ == State::WaitingFirst)
      host_.CloseGracefully();
    else
      keep_alive_ = false;
  }

  void OnClose() override {
    if (abandoned_) abandoned_->store(true, std::memory_order_relaxed);
    answer_charge_.Release();
    parser_.reset();
    std::string().swap(inbuf_);
  }

 private:
  enum class State { WaitingFirst, Reading, InFlight };

  void armTimer(Clock::time_point deadline) {
    deadline_ = deadline;
    host_.ArmTimer(deadline);
  }

  void parse();
  void badRequest(int status, std::string_view text);
  void refuse(int status, std::string_view msg) { badRequest(status, ErrorBody(status, msg)); }
  void dispatch(std::optional<std::string> bodyError);
  void done(HandlerResult result);
  void afterWrite();

  SessionHost& host_;
  State state_ = State::WaitingFirst;
  Clock::time_point deadline_{};
  std::string inbuf_;  // plaintext not yet parsed
  std::optional<http::request_parser<RequestBody>> parser_;
  bool sent_continue_ = false;
  bool keep_alive_ = true;
  bool header_done_ = false;
  bool answer_queued_ = false;  // the current request's answer is in the output
  BodyCharge answer_charge_;    // its bytes, until written (Limits::maxAnswerBytesHeld)
  bool head_request_ = false;
  bool proto_10_ = false;
  HeadWatch head_;           // the current request's head, until the parser has it
  bool served_any_ = false;  // a keep-alive connection: later requests get the idle limit first
  Clock::time_point write_deadline_{};
  std::shared_ptr<std::atomic<bool>> abandoned_;  // of the request in flight
};

void Http1Session::parse() {
  const SessionSettings& cfg = host_.Settings();
  while (!host_.Closed() && state_ != State::InFlight && !inbuf_.empty()) {
    if (!parser_) {
      parser_.emplace();
      head_ = HeadWatch();
      parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(cfg.limits.maxHeaderBytes, UINT32_MAX)));
      parser_->body_limit(cfg.limits.maxBodyBytes);
      parser_->eager(true);
      parser_->get().body().charge = BodyCharge(cfg.bodies);
      sent_continue_ = false;
      header_done_ = false;
      if (state_ == State::WaitingFirst) {
        state_ = State::Reading;
        // The first request's limit runs from the handshake; later ones from their first byte.
        if (served_any_) armTimer(Clock::now() + cfg.readTimeout);
      }
    }
    if (!parser_->is_header_done()) {
      // Each byte of the head is looked at once (a head sent a byte at a
      // time costs its length, not its length squared), and the parser
      // gets it only whole.
      const HeadWatch::Verdict head = head_.Look(inbuf_, cfg.limits.maxHeaderBytes);
      if (head == HeadWatch::Verdict::kMore) break;
      if (head == HeadWatch::Verdict::kFolded) {
        // RFC 9112 section 5.2: a server may refuse a line folding with 400.
        badRequest(400, "400 Bad Request: obsolete line folding");
        return;
      }
      if (head == HeadWatch::Verdict::kBareLineFeed) {
        // Beast ends lines only at CRLF: refused when it comes, not when a
        // head end that may never come arrives.
        badRequest(400, "400 Bad Request: bare line feed");
        return;
      }
      if (head == HeadWatch::Verdict::kTooLarge) {
        badRequest(431, "431 Request Header Fields Too Large");
        return;
      }
    }
    boost::system::error_code ec;
    size_t used = 0;
    try {
      used = parser_->put(boost::asio::buffer(inbuf_), ec);
    } catch (const std::length_error&) {
      // Beast 1.81 throws for a field line of 64 KiB or more (possible only
      // with a header limit raised above that).
      badRequest(431, "431 Request Header Fields Too Large");
      return;
    } catch (const std::exception&) {
      badRequest(400, "400 Bad Request");
      return;
    }
    inbuf_.erase(0, used);
    if (ec == http::error::need_more) {
      // Body bytes are always taken as they come, so what stays unread after
      // the header is a chunk-size line or the trailer, which the parser does
      // not bound: both are held to the header's limit.
      if (inbuf_.size() > cfg.limits.maxHeaderBytes) {
        if (!parser_->is_header_done())
          badRequest(431, "431 Request Header Fields Too Large");
        else
          badRequest(400, "400 Bad Request: chunk line or trailer too long");
      }
      break;
    }
    if (ec) {
      if (ec == http::error::header_limit)
        badRequest(431, "431 Request Header Fields Too Large");
      else if (ec == http::error::body_limit)
        refuse(413, "request body too large");
      else if (parser_->get().body().overBudget)
        refuse(503, "server busy: too many request bodies held");
      else
        badRequest(400, "400 Bad Request");
      return;
    }
    if (parser_->is_header_done() && !header_done_) {
      header_done_ = true;
      // The write limit counts from the end of the request header.
      write_deadline_ = Clock::now() + cfg.writeTimeout;
      const auto& h = parser_->get();
      if (auto bad = H1FramingError(h)) {
        badRequest(400, *bad);
        return;
      }
      if (!sent_continue_ && !parser_->is_done() && base::EqualsIgnoreCase(h[http::field::expect], "100-continue") &&
          h.version() >= 11) {
        sent_continue_ = true;
        host_.SendPlain("HTTP/1.1 100 Continue\r\n\r\n");
        if (host_.Closed()) return;  // the write failed and the session is gone
      }
    }
    if (parser_->is_done()) {
      dispatch(std::nullopt);
      return;
    }
    if (used == 0) break;
  }
  if (!host_.Closed()) host_.Flush();
}

void Http1Session::badRequest(int status, std::string_view text) {
  host_.Settings().Refused(RefusalOf(status));
  std::string resp = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
                     "\r\nConnection: close\r\n\r\n" + std::string(text);
  parser_.reset();
  std::string().swap(inbuf_);
  state_ = State::InFlight;
  host_.SendPlain(resp);
  // Closing at once would leave the rest of the request unread, and the
  // client's TCP would then take a reset, often before reading the answer:
  // the connection drops what follows until the client closes or for a
  // while (nginx's lingering close).
  host_.CloseLingering(Clock::now() + host_.Settings().limits.lingerTime);
}

void Http1Session::dispatch(std::optional<std::string> bodyError) {
  auto msg = parser_->release();
  parser_.reset();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.remoteAddr = host_.Remote();
  std::string_view target = msg.target();
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t p = target.find("://") + 3;
    size_t slash = target.find_first_of("/?", p);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto split = SplitTarget(target);
  bool hostMissing = msg.version() >= 11 && msg.find(http::field::host) == msg.end();
  // An empty path ("?x", or "http://host?x"): the request line names no resource.
  if (!split || split->path.empty() || hostMissing) {
    badRequest(400, hostMissing ? "400 Bad Request: missing required Host header" : "400 Bad Request");
    return;
  }
  req.path = std::move(split->path);
  req.rawQuery = std::move(split->rawQuery);
  for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
  if (msg.find(http::field::content_length) != msg.end() && !msg.chunked()) {
    req.contentLength = static_cast<int64_t>(msg.body().bytes.size());
    auto cl = msg[http::field::content_length];
    try {
      req.contentLength = std::stoll(std::string(cl));
    } catch (...) {
    }
  } else if (msg.chunked()) {
    req.contentLength = -1;
  } else {
    req.contentLength = 0;
  }
  req.body = std::move(msg.body().bytes);
  req.bodyError = std::move(bodyError);
  keep_alive_ = keep_alive_ && msg.keep_alive() && !req.bodyError;
  head_request_ = req.method == "HEAD";
  abandoned_ = std::make_shared<std::atomic<bool>>(false);
  req.abandoned = abandoned_;
  proto_10_ = msg.version() == 10;
  state_ = State::InFlight;
  host_.SetReading(false);
  // The response must be written within the write limit from the end of
  // the request header, not from here: reading the body used some of it.
  armTimer(write_deadline_);
  host_.Dispatch(std::move(req), std::move(msg.body().charge),
                 [this](HandlerResult result) { done(std::move(result)); });
}

void Http1Session::done(HandlerResult result) {
  if (host_.Closed()) return;
  if (result.Faulted()) {
    // The request is abandoned: no answer, the connection closes.
    host_.CloseGracefully();
    return;
  }
  if (host_.ShuttingDown()) keep_alive_ = false;
  Response resp = result.TakeAnswer();
  const ResponseHead head(resp, Protocol::kHttp1);
  std::string out;
  out += proto_10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(head.Status());
  out += ' ';
  out += StatusText(head.Status());
  out += "\r\n";
  for (const auto& [name, value] : head.Fields()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!keep_alive_)
    out += "Connection: close\r\n";
  else if (proto_10_)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  const bool withBody = head.BodyAllowed() && !head_request_;
  if (!host_.HoldAnswer(answer_charge_, out.size() + (withBody ? resp.body.size() : 0))) {
    // Past the bound of answers held for writing: dropped, and the
    // connection with it (the client may not wait for an answer forever).
    host_.CloseNow();
    return;
  }
  if (withBody) {
    out.reserve(out.size() + resp.body.size());
    out += resp.body;
  }
  std::string().swap(resp.body);
  answer_queued_ = true;
  host_.SendPlain(out);
  if (!keep_alive_) {
    host_.CloseGracefully();
    return;
  }
  host_.Flush();
}

void Http1Session::afterWrite() {
  // The answer is out: wait for the next request within the idle limit.
  state_ = State::WaitingFirst;
  answer_queued_ = false;
  answer_charge_.Release();
  abandoned_.reset();
  served_any_ = true;
  host_.SetReading(true);
  if (host_.ShuttingDown()) {
    host_.CloseGracefully();
    return;
  }
  armTimer(Clock::now() + host_.Settings().idleTimeout);
  if (inbuf_.empty()) {
    // Idle keep-alive connections are the many: keep them small.
    std::string().swap(inbuf_);
    host_.FreeIdleBuffers();
  } else {
    parse();
  }
}

}  // namespace

std::unique_ptr<Session> NewHttp1Session(SessionHost& host) { return std::make_unique<Http1Session>(host); }

}  // namespace net
