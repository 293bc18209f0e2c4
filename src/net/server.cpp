// The listener and the server's life: binding, accepting onto the I/O
// threads, graceful shutdown. A connection's own work is in connection.cpp,
// TLS in tls_transport.cpp, the protocols in http1_session.cpp and
// http2_session.cpp, and every bound in limits.h.
#include "net/server.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "net/accept_retry.h"
#include "net/connection.h"
#include "net/server_core.h"
#include "net/tls_transport.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::chrono::milliseconds AcceptRetryDelay(const boost::system::error_code& ec) {
  // A client that gave up before its connection was taken, or a signal: the
  // next accept may succeed at once. Anything else is likely to repeat.
  if (!ec || ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
      ec == asio::error::would_block || ec == asio::error::try_again || ec == boost::system::errc::protocol_error)
    return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(50);
}

bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::expected<tcp::endpoint, std::string> ResolveListen(asio::io_context& ioc, const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return std::unexpected("listen tcp " + address + ": address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long p = 0;
  try {
    size_t used = 0;
    p = std::stoul(port, &used);
    if (used != port.size() || p > 65535) throw std::out_of_range("port");
  } catch (...) {
    return std::unexpected("listen tcp " + address + ": unknown port");
  }
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<uint16_t>(p));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(addr, static_cast<uint16_t>(p));
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) return std::unexpected("listen tcp " + address + ": lookup " + host + ": no such host");
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) return r.endpoint();
  return results.begin()->endpoint();
}

// Logs the accepts failed for lack of descriptors when a line is due
// (RepeatedFailures): after a failure, and after each accept while some are
// not yet told.
void LogAcceptFailures(Server::Core& core, const boost::system::error_code& ec) {
  uint64_t n = 0;
  if (OutOfDescriptors(ec)) {
    core.accept_failure_text = LowerFirst(ec.message());
    n = core.accept_failures.Failed(RepeatedFailures::Clock::now());
  } else if (core.accept_failures.Pending() > 0) {
    n = core.accept_failures.Due(RepeatedFailures::Clock::now());
  }
  if (n > 0)
    core.log("http: accept error: " + core.accept_failure_text + "; " + std::to_string(n) +
             (n == 1 ? " time" : " times") + " since the last such line");
}

void Accept(const std::shared_ptr<Server::Core>& core) {
  if (!core->acceptor || !core->acceptor->is_open()) return;
  IoWorker& target = *core->workers[core->next_worker++ % core->workers.size()];
  core->acceptor->async_accept(target.ioc, [core, &target](const boost::system::error_code& ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !core->acceptor || !core->acceptor->is_open()) return;
    LogAcceptFailures(*core, ec);
    core->tellHeldBack(base::LogRateLimiter::Clock::now());
    if (!ec) {
      if (core->shutting_down) {
        boost::system::error_code ignored;
        sock.close(ignored);
      } else {
        asio::post(target.ioc, [core, &target, s = std::make_shared<tcp::socket>(std::move(sock))]() mutable {
          auto c = std::make_shared<Connection>(*core, target, std::move(*s));
          c->Start();
        });
      }
    } else if (auto delay = AcceptRetryDelay(ec); delay.count() > 0) {
      // Out of descriptors, memory or buffers, or refused: back off briefly
      // instead of spinning a core on an error that will come again at once.
      auto t = std::make_shared<asio::steady_timer>(core->workers[0]->ioc, delay);
      t->async_wait([core, t](const boost::system::error_code&) { Accept(core); });
      return;
    }
    Accept(core);
  });
}

}  // namespace

std::expected<std::unique_ptr<Server>, std::string> Server::Listen(ServerOptions options) {
  auto core = std::make_shared<Core>(std::move(options));
  size_t n = core->opts.ioThreads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < n; ++i) {
    core->workers.push_back(std::make_unique<IoWorker>());
    // Its socket service and reactor (epoll and eventfd descriptors) are made
    // now: made with its first connection, they could fail for lack of
    // descriptors, and throw on the acceptor's thread.
    tcp::socket warm(core->workers.back()->ioc);
  }
  auto ctx = MakeTlsContext(core->opts.certFile, core->opts.keyFile);
  if (!ctx) return std::unexpected(ctx.error());
  core->ctx = *ctx;
  auto ep = ResolveListen(core->workers[0]->ioc, core->opts.address);
  if (!ep) return std::unexpected(ep.error());
  boost::system::error_code ec;
  core->acceptor.emplace(core->workers[0]->ioc);
  auto& acc = *core->acceptor;
  acc.open(ep->protocol(), ec);
  if (!ec && ep->address().is_v6() && ep->address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (ec) return std::unexpected("listen tcp " + core->opts.address + ": bind: " + LowerFirst(ec.message()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen tcp " + core->opts.address + ": listen: " + LowerFirst(ec.message()));
  core->port = acc.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// NOLINTNEXTLINE(bugprone-exception-escape): Close() throws only if asio::post cannot queue; terminating is right
Server::~Server() { Close(); }

uint16_t Server::Port() const { return core_->port; }

void Server::Serve() {
  {
    base::MutexLock lk(core_->mu);
    if (core_->stopped || core_->serving) return;
    core_->serving = true;
  }
  for (auto& w : core_->workers) w->guard.emplace(w->ioc.get_executor());
  asio::post(core_->workers[0]->ioc, [core = core_] { Accept(core); });
  for (size_t i = 1; i < core_->workers.size(); ++i) {
    IoWorker* w = core_->workers[i].get();
    w->thread = std::thread([w] { w->ioc.run(); });
  }
  core_->workers[0]->ioc.run();
  for (size_t i = 1; i < core_->workers.size(); ++i)
    if (core_->workers[i]->thread.joinable()) core_->workers[i]->thread.join();
}

bool Server::Shutdown(std::chrono::milliseconds limit) {
  core_->shutting_down = true;
  auto deadline = Clock::now() + limit;
  {
    base::MutexLock lk(core_->mu);
    if (!core_->serving || core_->stopped) return core_->conn_count == 0;
  }
  // Handlers posted here hold plain pointers: the I/O threads run them before
  // they stop, and a handler left in a context that never runs must not keep
  // the context's owner alive.
  asio::post(core_->workers[0]->ioc, [core = core_.get()] {
    boost::system::error_code ec;
    if (core->acceptor) core->acceptor->close(ec);
  });
  for (auto& w : core_->workers) {
    asio::post(w->ioc, [w = w.get()] {
      std::vector<Connection*> conns(w->conns.begin(), w->conns.end());
      for (Connection* c : conns) c->OnShutdown();
    });
  }
  base::UniqueLock lk(core_->mu);
  while (core_->conn_count != 0) {
    if (core_->cv.wait_until(lk.native(), deadline) == std::cv_status::timeout) return core_->conn_count == 0;
  }
  return true;
}

void Server::Close() {
  bool serving = false;
  {
    base::MutexLock lk(core_->mu);
    if (core_->stopped) return;
    core_->stopped = true;
    serving = core_->serving;
  }
  core_->shutting_down = true;
  if (!serving) {
    boost::system::error_code ec;
    if (core_->acceptor) core_->acceptor->close(ec);
    return;
  }
  for (auto& w : core_->workers) {
    asio::post(w->ioc, [core = core_.get(), w = w.get()] {
      boost::system::error_code ec;
      if (w == core->workers[0].get() && core->acceptor) core->acceptor->close(ec);
      std::vector<Connection*> conns(w->conns.begin(), w->conns.end());
      for (Connection* c : conns) c->CloseNow();
    });
    w->guard.reset();
  }
}

size_t Server::BusyHandlers() const { return core_->pool.Busy(); }

uint64_t Server::AnswerBytesHeld() const { return core_->sessions.answers->Held(); }
const ServerCounters& Server::Counters() const { return *core_->sessions.counters; }

size_t Server::Connections() const {
  base::MutexLock lk(core_->mu);
  return core_->conn_count;
}

}  // namespace net
