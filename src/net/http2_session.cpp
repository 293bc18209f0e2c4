// HTTP/2 on one connection (nghttp2). Bounds, each enforced here: the
// decoded header list and the blocks past it per connection (on_header),
// the body cap and the budget of all bodies (on_data_chunk), streams in
// processing including reset ones whose handler still runs
// (on_begin_headers), frames that carry nothing (on_begin_frame), nghttp2's
// flood options, and output taken from nghttp2 only while the connection's
// queue is under its bound.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "base/duration.h"
#include "net/http2_session.h"
#include "net/response_head.h"
#include "net/router.h"

namespace net {

namespace {

class Http2Session final : public Session {
 public:
  explicit Http2Session(SessionHost& host) : host_(host) {}
  ~Http2Session() override {
    if (h2_) nghttp2_session_del(h2_);
  }

  void Start() override {
    if (!init()) {
      host_.CloseNow();
      return;
    }
    idle_since_ = Clock::now();
    sweep();
  }

  void OnData(const char* data, size_t len) override {
    if (terminated_) return;  // ending with GOAWAY: what follows is dropped unread
    in_recv_ = true;
    ssize_t r = nghttp2_session_mem_recv(h2_, reinterpret_cast<const uint8_t*>(data), len);
    in_recv_ = false;
    if (r < 0) {
      // Not HTTP/2, or a protocol error or flood nghttp2 ends the session for.
      host_.Settings().Refused(Refusal::kMalformed);
      host_.CloseNow();
      return;
    }
    flush();
  }

  void OnPeerClosed() override { host_.CloseNow(); }
  void OnTimer() override { sweep(); }
  void OnDrained() override {
    written_.clear();  // answers taken whole by nghttp2 before are written now
    flush();           // take more from nghttp2
  }

  void OnShutdown() override {
    if (!goaway_) {
      goaway_ = true;
      nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
    }
    flush();
  }

  void OnClose() override {
    for (auto& [id, st] : streams_) st->abandoned->store(true, std::memory_order_relaxed);
    streams_.clear();
    written_.clear();
  }

 private:
  struct Stream {
    int32_t id = 0;
    Request req;
    bool complete = false;
    bool dispatched = false;
    bool responded = false;
    bool saw_content_length = false;
    // Answered by the server itself (413, 503). The rest of the body is read
    // and dropped: no RST_STREAM(NO_ERROR) after the answer, which curl 7.88
    // takes for a failed stream and loses the answer with.
    bool refused = false;
    bool handler_running = false;
    bool head = false;          // a HEAD request: the answer goes without its body
    uint64_t header_bytes = 0;  // decoded header list so far
    BodyCharge charge;
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
    Clock::time_point start;
    Clock::time_point answered;  // when respond() queued the answer
    std::string resp_body;
    size_t resp_off = 0;
    BodyCharge answer_charge;  // a handler's answer body, until written (Limits::maxAnswerBytesHeld)
  };

  bool init();
  void flush();
  void sweep();
  void dispatch(Stream& st, std::optional<std::string> bodyError);
  void done(int32_t id, HandlerResult result);
  void refuse(Stream& st, int status, std::string_view msg);
  // Queues the answer; a handler's answer (`handlers`) is first charged to
  // the answers held for writing, and its stream reset when it does not fit.
  void respond(Stream& st, Response& resp, bool handlers);
  // Ends the connection for a client's abuse: GOAWAY with `code`, and no
  // more of its input is taken.
  void terminate(uint32_t code) {
    terminated_ = true;
    nghttp2_session_terminate_session(h2_, code);
  }
  // Counts a frame against Limits::maxEmptyFrames (`payload`: what it
  // carries besides padding).
  void countFrame(uint8_t type, uint8_t flags, size_t payload);
  void reset(int32_t id, uint32_t code) {
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, code);
    reset_ring_[reset_next_++ % reset_ring_.size()] = id;
  }

  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud);
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* ud);

  SessionHost& host_;
  nghttp2_session* h2_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  Clock::time_point idle_since_{};
  bool goaway_ = false;
  bool in_recv_ = false;
  bool terminated_ = false;  // terminate() was called
  bool flush_scheduled_ = false;
  int32_t last_stream_ = 0;  // highest stream the client opened
  // Header blocks that went past Limits::maxHeaderBytes (maxOversizedHeaderBlocks).
  uint32_t oversized_blocks_ = 0;
  // Frames that carried nothing, less those that carried something since
  // (Limits::maxEmptyFrames).
  uint32_t empty_frames_ = 0;
  // Charges of answer bodies nghttp2 has taken whole, held until the
  // connection has written what it queued (OnDrained).
  std::vector<BodyCharge> written_;
  // Streams closed (reset by the client, timed out) while their handler
  // still runs: they keep their place under Limits::maxConcurrentStreams.
  size_t orphans_ = 0;
  // Streams this server reset lately: frames the client sent before it
  // learnt of the reset are not a protocol error.
  std::array<int32_t, 16> reset_ring_{};
  size_t reset_next_ = 0;
};

bool Http2Session::init() {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  const Limits& lim = host_.Settings().limits;
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_max_outbound_ack(opt, lim.maxOutboundAck);
  nghttp2_option_set_stream_reset_rate_limit(opt, lim.streamResetBurst, lim.streamResetRate);
  nghttp2_option_set_max_continuations(opt, lim.maxContinuations);
  int rv = nghttp2_session_server_new2(&h2_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, lim.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, lim.h2StreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(lim.maxHeaderBytes)},
  };
  nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
  nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, lim.h2ConnectionWindow);
  if (host_.ShuttingDown()) {
    goaway_ = true;
    nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
  }
  flush();
  return true;
}

void Http2Session::flush() {
  if (host_.Closed() || !h2_) return;
  std::string buf;
  // Output is taken from nghttp2 only while the connection's queue is under
  // its bound; the rest waits in nghttp2 (whose ACK bound then ends a
  // control-frame flood) until the client reads.
  const size_t cap = host_.Settings().limits.maxPendingWriteBytes;
  while (host_.PendingBytes() + buf.size() < cap) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(h2_, &data);
    if (n < 0) {
      host_.CloseNow();
      return;
    }
    if (n == 0) break;
    buf.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (buf.size() >= (1 << 16)) {
      host_.SendPlain(buf);
      buf.clear();
    }
  }
  host_.SendPlain(buf);
  if (host_.Closed()) return;
  if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) {
    host_.CloseGracefully();
    return;
  }
  if (goaway_ && streams_.empty() && !nghttp2_session_want_write(h2_)) {
    host_.CloseGracefully();
    return;
  }
  host_.Flush();
}

void Http2Session::sweep() {
  if (host_.Closed()) return;
  auto now = Clock::now();
  const SessionSettings& o = host_.Settings();
  std::vector<int32_t> late_body, late_write, never_ended;
  for (auto& [id, st] : streams_) {
    if (!st->complete && !st->dispatched && now >= st->start + o.readTimeout) late_body.push_back(id);
    const bool answerWritten = st->responded && st->resp_off >= st->resp_body.size();
    if (now >= st->start + o.writeTimeout && !answerWritten) late_write.push_back(id);
    // Answered while the client has not ended its side (a refused upload, a
    // body that stopped coming): it has had the answer, and another read
    // limit to stop sending, before the stream is reset. Left open, such a
    // stream would hold the connection for good.
    if (answerWritten && now >= st->answered + o.readTimeout) never_ended.push_back(id);
  }
  for (int32_t id : never_ended) reset(id, NGHTTP2_NO_ERROR);
  for (int32_t id : late_body) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    static constexpr std::string_view kLine = "http: request body not received within ";
    host_.Log(kLine, std::string(kLine) + base::FormatDuration(o.readTimeout) + " from " + host_.Remote());
    dispatch(*it->second, "i/o timeout");
  }
  for (int32_t id : late_write) reset(id, NGHTTP2_INTERNAL_ERROR);
  if (streams_.empty() && now >= idle_since_ + o.idleTimeout && !goaway_) {
    goaway_ = true;
    nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
  }
  flush();
  if (host_.Closed()) return;
  auto tick = std::min({o.readTimeout, o.writeTimeout, o.idleTimeout}) / 4;
  tick = std::clamp(tick, o.limits.h2SweepTickMin, o.limits.h2SweepTickMax);
  host_.ArmTimer(now + tick);
}

void Http2Session::countFrame(uint8_t type, uint8_t flags, size_t payload) {
  if (type != NGHTTP2_DATA && type != NGHTTP2_HEADERS && type != NGHTTP2_CONTINUATION) return;
  if (payload > 0 || (flags & NGHTTP2_FLAG_END_STREAM)) {
    if (empty_frames_ > 0) --empty_frames_;
    return;
  }
  if (++empty_frames_ > host_.Settings().limits.maxEmptyFrames && !terminated_) {
    host_.Settings().Refused(Refusal::kMalformed);
    terminate(NGHTTP2_ENHANCE_YOUR_CALM);
  }
}

int Http2Session::onBeginFrame(nghttp2_session* s, const nghttp2_frame_hd* hd, void* ud) {
  auto* c = static_cast<Http2Session*>(ud);
  // What a padded DATA frame carries is known once its padding is read
  // (onFrameRecv); a padded header block is left to its stream's bounds.
  if (!(hd->flags & NGHTTP2_FLAG_PADDED)) {
    const bool priority = hd->type == NGHTTP2_HEADERS && (hd->flags & NGHTTP2_FLAG_PRIORITY);
    c->countFrame(hd->type, hd->flags, priority ? hd->length - std::min<size_t>(hd->length, 5) : hd->length);
  }
  if (hd->type != NGHTTP2_HEADERS || hd->stream_id >= c->last_stream_) return 0;
  // HEADERS on a stream below the newest one: trailers of a stream still
  // open, or frames racing our own reset, are fine. Anything else is a
  // stream identifier the client may not use (RFC 9113 section 5.1.1);
  // nghttp2 ignores it unless it still remembers the stream.
  if (nghttp2_session_find_stream(s, hd->stream_id) != nullptr) return 0;
  for (int32_t id : c->reset_ring_)
    if (id == hd->stream_id) return 0;
  c->host_.Settings().Refused(Refusal::kMalformed);
  nghttp2_session_terminate_session(s, NGHTTP2_PROTOCOL_ERROR);
  return 0;
}

int Http2Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
  auto* c = static_cast<Http2Session*>(ud);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (c->terminated_) return 0;  // ending: no new request is taken
  c->last_stream_ = std::max(c->last_stream_, f->hd.stream_id);
  if (c->streams_.size() + c->orphans_ >= c->host_.Settings().limits.maxConcurrentStreams) {
    // Streams in processing include reset ones whose handler still runs
    // (HTTP/2 rapid reset): no new handler until one of those returns.
    c->reset(f->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    c->host_.Settings().Refused(Refusal::kBusy);
    return 0;
  }
  auto st = std::make_unique<Stream>();
  st->id = f->hd.stream_id;
  st->start = Clock::now();
  st->req.proto = "HTTP/2.0";
  st->req.remoteAddr = c->host_.Remote();
  st->req.contentLength = -1;
  st->charge = BodyCharge(c->host_.Settings().bodies);
  c->streams_[st->id] = std::move(st);
  return 0;
}

int Http2Session::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                           const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* c = static_cast<Http2Session*>(ud);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto it = c->streams_.find(f->hd.stream_id);
  if (it == c->streams_.end()) return 0;
  Stream& st = *it->second;
  if (st.refused) return 0;
  // The decoded header list, counted as RFC 9113 counts it against the
  // SETTINGS_MAX_HEADER_LIST_SIZE advertised: nghttp2 does not enforce it,
  // and a small block can refer to one stored field thousands of times.
  // (The blocks of streams reset at their start are decoded without a call
  // here, and cost nghttp2 little: an indexed field is a reference.)
  const Limits& lim = c->host_.Settings().limits;
  st.header_bytes += namelen + valuelen + 32;
  if (st.header_bytes > lim.maxHeaderBytes) {
    if (++c->oversized_blocks_ > lim.maxOversizedHeaderBlocks) {
      c->host_.Settings().Refused(Refusal::kHeaderTooLarge);
      c->terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_PAUSE;  // nothing more of this input is decoded
    }
    st.refused = true;
    st.dispatched = true;
    st.req = Request();
    c->reset(st.id, NGHTTP2_ENHANCE_YOUR_CALM);
    c->host_.Settings().Refused(Refusal::kHeaderTooLarge);
    // The rest of the block is decoded (the table must stay in step) but
    // neither checked nor handed here: field by field it cost 30 times more.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  Request& r = st.req;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    r.method = std::string(v);
  } else if (n == ":path") {
    r.target = std::string(v);
  } else if (n == ":authority") {
    r.header.Add("Host", v);
  } else if (!n.empty() && n[0] != ':') {
    if (n == "content-length") {
      st.saw_content_length = true;
      try {
        r.contentLength = std::stoll(std::string(v));
      } catch (...) {
        r.contentLength = 0;
      }
    }
    r.header.Add(n, v);
  }
  return 0;
}

int Http2Session::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
  auto* c = static_cast<Http2Session*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end() || it->second->dispatched) return 0;
  Stream& st = *it->second;
  if (st.req.body.size() + len > c->host_.Settings().limits.maxBodyBytes) {
    c->refuse(st, 413, "request body too large");
    return 0;
  }
  if (!st.charge.Add(len)) {
    c->refuse(st, 503, "server busy: too many request bodies held");
    return 0;
  }
  st.req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Http2Session::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
  auto* c = static_cast<Http2Session*>(ud);
  if (f->hd.type == NGHTTP2_DATA && (f->hd.flags & NGHTTP2_FLAG_PADDED))
    c->countFrame(f->hd.type, f->hd.flags, f->hd.length - f->data.padlen);
  if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
  auto it = c->streams_.find(f->hd.stream_id);
  if (it == c->streams_.end()) return 0;
  Stream& st = *it->second;
  if (f->hd.type == NGHTTP2_HEADERS && !st.dispatched && st.saw_content_length &&
      static_cast<uint64_t>(st.req.contentLength) > c->host_.Settings().limits.maxBodyBytes) {
    c->refuse(st, 413, "request body too large");  // declared too long: refused before a byte is read
    return 0;
  }
  if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_STREAM) && !st.saw_content_length)
    st.req.contentLength = 0;
  if ((f->hd.flags & NGHTTP2_FLAG_END_STREAM) && !st.dispatched) {
    st.complete = true;
    c->dispatch(st, std::nullopt);
  }
  return 0;
}

int Http2Session::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
  auto* c = static_cast<Http2Session*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  if (it->second->handler_running) {
    it->second->abandoned->store(true, std::memory_order_relaxed);
    ++c->orphans_;
  }
  c->streams_.erase(it);
  if (c->streams_.empty()) c->idle_since_ = Clock::now();
  return 0;
}

ssize_t Http2Session::readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                               nghttp2_data_source*, void* ud) {
  auto* c = static_cast<Http2Session*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  Stream& st = *it->second;
  size_t n = std::min(length, st.resp_body.size() - st.resp_off);
  std::memcpy(buf, st.resp_body.data() + st.resp_off, n);
  st.resp_off += n;
  if (st.resp_off >= st.resp_body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // Taken whole: its bytes are in the connection's queue, and count until
    // written.
    std::string().swap(st.resp_body);
    st.resp_off = 0;
    if (st.answer_charge.Bytes() > 0) c->written_.push_back(std::move(st.answer_charge));
  }
  return static_cast<ssize_t>(n);
}

void Http2Session::dispatch(Stream& st, std::optional<std::string> bodyError) {
  st.dispatched = true;
  Request& r = st.req;
  auto split = SplitTarget(r.target);
  int32_t id = st.id;
  if (!split) {
    st.refused = true;
    host_.Settings().Refused(Refusal::kMalformed);
    reset(id, NGHTTP2_PROTOCOL_ERROR);
    if (!in_recv_) flush();
    return;
  }
  r.path = std::move(split->path);
  r.rawQuery = std::move(split->rawQuery);
  r.bodyError = std::move(bodyError);
  r.abandoned = st.abandoned;
  st.head = r.method == "HEAD";
  st.handler_running = true;
  Request req = std::move(r);
  host_.Dispatch(std::move(req), std::move(st.charge),
                 [this, id](HandlerResult result) { done(id, std::move(result)); });
}

void Http2Session::refuse(Stream& st, int status, std::string_view msg) {
  host_.Settings().Refused(RefusalOf(status));
  st.dispatched = true;
  st.refused = true;
  std::string().swap(st.req.body);
  st.charge.Release();
  st.req = Request();  // its header fields are not needed for the answer
  Response resp{.status = status, .header = {}, .body = ErrorBody(status, msg)};
  resp.Finish();
  respond(st, resp, false);
}

void Http2Session::done(int32_t id, HandlerResult result) {
  if (host_.Closed()) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // Reset or timed out meanwhile: its place under the stream limit is free now.
    if (orphans_ > 0) --orphans_;
    flush();
    return;
  }
  Stream& st = *it->second;
  st.handler_running = false;
  if (result.Faulted()) {
    reset(id, NGHTTP2_INTERNAL_ERROR);
    flush();
    return;
  }
  Response resp = result.TakeAnswer();
  respond(st, resp, true);
}

void Http2Session::respond(Stream& st, Response& resp, bool handlers) {
  int32_t id = st.id;
  const ResponseHead head(resp, Protocol::kHttp2);
  const bool withBody = head.BodyAllowed() && !st.head && !resp.body.empty();
  if (handlers && withBody && !host_.HoldAnswer(st.answer_charge, resp.body.size())) {
    reset(id, NGHTTP2_INTERNAL_ERROR);  // dropped, as after a handler's fault
    if (!in_recv_) flush();
    return;
  }
  std::string statusText = std::to_string(head.Status());
  // Lower-case copies kept alive for the nv array (reserved: no reallocation moves them).
  std::vector<std::string> names;
  names.reserve(head.Fields().size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(head.Fields().size() + 1);
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", statusText));
  for (const auto& [name, value] : head.Fields()) {
    std::string& lower = names.emplace_back(name);
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    nva.push_back(nv(lower, value));
  }
  st.responded = true;
  st.answered = Clock::now();
  if (withBody) {
    st.resp_body = std::move(resp.body);
    nghttp2_data_provider prd{};
    prd.read_callback = readBody;
    nghttp2_submit_response(h2_, id, nva.data(), nva.size(), &prd);
  } else {
    nghttp2_submit_response(h2_, id, nva.data(), nva.size(), nullptr);
  }
  // Answers finishing together leave in one TLS write.
  if (!flush_scheduled_ && !in_recv_) {
    flush_scheduled_ = true;
    host_.Post([this] {
      flush_scheduled_ = false;
      flush();
    });
  }
}

}  // namespace

std::unique_ptr<Session> NewHttp2Session(SessionHost& host) { return std::make_unique<Http2Session>(host); }

}  // namespace net
