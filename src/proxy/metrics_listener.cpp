#include "proxy/metrics_listener.h"

#include <atomic>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "metrics/metrics.h"

namespace proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Listener thread only, except `draining` and what Start sets before the thread runs.
struct MetricsListener::State {
  explicit State(MetricsListenerOptions o) : opts(std::move(o)) {}
  MetricsListenerOptions opts;
  size_t open = 0;  // connections being served
  std::atomic<bool> draining{false};
  uint16_t port = 0;
  // Destroyed before the fields above: its pending handlers own the sessions,
  // which count themselves out of `open`.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
};

namespace {

using State = MetricsListener::State;

// After a refusal, or an answer with "Connection: close": what the client
// still sends is read and dropped for this long (or until it closes) before
// the connection closes, so that the kernel does not answer unread input
// with a reset that destroys the answer before the client reads it.
constexpr std::chrono::milliseconds kLingerTime{1000};

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(State& st, tcp::socket sock) : st_(st), stream_(std::move(sock)) { ++st_.open; }
  ~Session() { --st_.open; }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(MetricsListener::kMaxHeaderBytes));
    stream_.expires_after(st_.opts.timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

 private:
  struct Answer {
    http::status status;
    std::string body;
    std::string_view contentType = kPlainText;
    bool close = false;
    bool allow = false;  // 405: names the methods allowed
  };

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      Send({http::status::request_header_fields_too_large, "request header too large\n", kPlainText, true});
      return;
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout) {
      Close();  // the client closed, or said nothing in time
      return;
    }
    if (ec) {
      if (&ec.category() == &http::make_error_code(http::error::bad_target).category())
        Send({http::status::bad_request, "bad request\n", kPlainText, true});
      else
        Close();
      return;
    }
    const auto& req = parser_->get();
    // No route takes a body: one that is announced is refused before a byte
    // of it is read, whatever its framing.
    if (!parser_->is_done() || req.find(http::field::transfer_encoding) != req.end()) {
      Send({http::status::payload_too_large, "request bodies are not accepted\n", kPlainText, true});
      return;
    }
    version_ = req.version();
    head_ = req.method() == http::verb::head;
    Answer a = Route(req.method(), req.target());
    a.close = a.close || !req.keep_alive();
    Send(std::move(a));
  }

  Answer Route(http::verb method, std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    enum class Path { kMetrics, kHealth, kReady } which;
    if (path == "/metrics")
      which = Path::kMetrics;
    else if (path == "/healthz")
      which = Path::kHealth;
    else if (path == "/readyz")
      which = Path::kReady;
    else
      return {http::status::not_found, "404 page not found\n"};
    if (method != http::verb::get && method != http::verb::head)
      return {http::status::method_not_allowed, "method not allowed\n", kPlainText, false, true};
    const bool draining = st_.draining.load(std::memory_order_relaxed);
    try {
      switch (which) {
        case Path::kMetrics:
          return {http::status::ok, st_.opts.render ? st_.opts.render() : std::string(),
                  metrics::Registry::kContentType};
        case Path::kHealth:
          if (draining) return {http::status::service_unavailable, "shutting down\n"};
          return {http::status::ok, "ok\n"};
        case Path::kReady: {
          if (draining) return {http::status::service_unavailable, "shutting down\n"};
          std::string why = st_.opts.notReady ? st_.opts.notReady() : std::string();
          if (why.empty()) return {http::status::ok, "ready\n"};
          return {http::status::service_unavailable, why + "\n"};
        }
      }
    } catch (...) {
      if (st_.opts.onFault) st_.opts.onFault(std::current_exception());
    }
    return {http::status::internal_server_error, "internal error\n", kPlainText, true};
  }

  void Send(Answer a) {
    close_ = a.close;
    auto& res = response_.emplace(a.status, version_);
    res.set(http::field::content_type, a.contentType);
    res.set(http::field::cache_control, "no-store");
    if (a.allow) res.set(http::field::allow, "GET, HEAD");
    res.body() = std::move(a.body);
    res.keep_alive(!a.close);
    res.prepare_payload();
    // HEAD: the same head, Content-Length included, and no body.
    if (head_) res.body().clear();
    stream_.expires_after(st_.opts.timeout);
    http::async_write(stream_, res, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->response_.reset();
      if (ec) return;  // the stream is closed with the session
      if (self->close_)
        self->Linger();
      else
        self->ReadRequest();
    });
  }

  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    Drop();
  }

  void Drop() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec)
        self->Close();  // the client closed, or the linger time ran out
      else
        self->Drop();
    });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  State& st_;
  beast::tcp_stream stream_;
  // Bounded: past the header limit plus a little pipelined input the read fails.
  beast::flat_buffer buffer_{2 * MetricsListener::kMaxHeaderBytes};
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  unsigned version_ = 11;
  bool head_ = false;
  bool close_ = false;
  std::array<char, 4096> scratch_{};
};

void Accept(State& st) {
  st.acceptor.async_accept([&st](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !st.acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or buffers: taken up again shortly instead of
      // spinning on an error that comes back at once.
      auto t = std::make_shared<asio::steady_timer>(st.ioc, std::chrono::milliseconds(50));
      t->async_wait([&st, t](beast::error_code) { Accept(st); });
      return;
    }
    if (st.open >= MetricsListener::kMaxConnections) {
      beast::error_code ignored;
      sock.close(ignored);
    } else {
      std::make_shared<Session>(st, std::move(sock))->ReadRequest();
    }
    Accept(st);
  });
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::expected<tcp::endpoint, std::string> Resolve(asio::io_context& ioc, const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(prefix + "missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    return std::unexpected(prefix + "unknown port");
  const auto p = static_cast<uint16_t>(std::stoul(port));
  if (host.empty()) return tcp::endpoint(tcp::v6(), p);
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(addr, p);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) return std::unexpected(prefix + "lookup " + host + ": no such host");
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) return r.endpoint();
  return results.begin()->endpoint();
}

}  // namespace

std::expected<std::unique_ptr<MetricsListener>, std::string> MetricsListener::Start(MetricsListenerOptions options) {
  auto st = std::make_unique<State>(std::move(options));
  auto ep = Resolve(st->ioc, st->opts.address);
  if (!ep) return std::unexpected(ep.error());
  beast::error_code ec;
  auto& acc = st->acceptor;
  acc.open(ep->protocol(), ec);
  if (!ec && ep->address().is_v6() && ep->address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return std::unexpected("listen tcp " + st->opts.address + ": " + LowerFirst(ec.message()));
  acc.bind(*ep, ec);
  if (ec) return std::unexpected("listen tcp " + st->opts.address + ": bind: " + LowerFirst(ec.message()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen tcp " + st->opts.address + ": listen: " + LowerFirst(ec.message()));
  st->port = acc.local_endpoint(ec).port();
  Accept(*st);
  return std::unique_ptr<MetricsListener>(new MetricsListener(std::move(st)));
}

MetricsListener::MetricsListener(std::unique_ptr<State> state) : state_(std::move(state)) {
  thread_ = std::thread([st = state_.get()] {
    // A fault escaping a handler ends that handler only.
    while (true) {
      try {
        st->ioc.run();
        return;
      } catch (...) {
        if (st->opts.onFault) st->opts.onFault(std::current_exception());
      }
    }
  });
}

MetricsListener::~MetricsListener() {
  // The acceptor and the connections close when the state goes, after the thread.
  state_->ioc.stop();
  thread_.join();
}

uint16_t MetricsListener::Port() const { return state_->port; }

void MetricsListener::Drain() { state_->draining.store(true, std::memory_order_relaxed); }

}  // namespace proxy
