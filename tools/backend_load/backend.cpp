/*
 * Runs a loopback HTTP or HTTPS server whose answers can be scripted, with a second plain HTTP
 * port that sets the script and reads the counters. Start prepares the certificate, binds both
 * sockets and then detaches one accept thread per port, which in turn starts a thread for each
 * connection. A request on the main port goes from ServeBackend to Answer, which takes the next
 * behaviour from State and answers, delays or breaks the connection accordingly. The State in Impl
 * is what joins the two ports: Control writes behaviours that Answer consumes and reads back what
 * Answer recorded.
 */
#include "backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "form.h"
#include "http_conn.h"
#include "py_json.h"
#include "state.h"
#include "submission.h"

extern char** environ;

namespace backendload {
namespace {

constexpr std::string_view kSubmissionPath = "/api/performance/proxy";
constexpr std::chrono::milliseconds kHandshakeLimit{10000};
// The length is given because the text starts with a NUL byte, at which a view built from the bare
// literal would end. The 24 covers the whole literal, blank line included.
constexpr std::string_view kGarbage = std::string_view("\x00\x01 this is no HTTP \xff\r\n\r\n", 24);

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// A listening socket on host:port (0: the system's choice); the bound port.
std::expected<std::pair<int, int>, std::string> Listen(const std::string& host, int port) {
  // A colon occurs in IPv6 literals but not in IPv4 ones or in localhost, so it is enough to
  // choose the address family.
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  // inet_pton takes numeric addresses only, so the one accepted name is replaced by its IPv4
  // address.
  const std::string addr = host == "localhost" ? "127.0.0.1" : host;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // The text is taken before close, which may change errno.
    const std::string err = std::strerror(errno);
    ::close(fd);
    return std::unexpected("listen on " + host + ":" + std::to_string(port) + ": " + err);
  }
  // getsockname reads len as the room available and overwrites it, so it is set back to the full
  // storage size. The call is needed because with port 0 the number is known only after bind.
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const int bound = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::pair{fd, bound};
}

// Header bytes as http.server reads them: Latin-1, one character per byte.
std::string Latin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
      // Code points 0x80 to 0xFF take two bytes in UTF-8. For 0xE9 the first is 0xC0 | 3 = 0xC3
      // and the second is 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// Describes one request as a JSON object for the list served at /requests. Bodies and field values
// appear only as sizes, so a record stays small however large the submission is.
std::string Record(const HttpRequest& req, const std::optional<std::vector<FormField>>& form) {
  std::string out;
  PyJsonWriter w(out);
  w.BeginObject();
  w.Key("method");
  w.String(Latin1(req.method));
  w.Key("path");
  w.String(Latin1(req.path));
  w.Key("target");
  w.String(Latin1(req.target));
  w.Key("headers");
  w.BeginArray();
  for (const auto& [k, v] : req.headers) {
    w.BeginArray();
    w.String(Latin1(k));
    w.String(Latin1(v));
    w.EndArray();
  }
  w.EndArray();
  w.Key("body_len");
  w.Int(static_cast<int64_t>(req.body.size()));
  w.Key("time");
  w.Float(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Without a form the key is left out; a form in which no field was found still writes an empty
  // list.
  if (form) {
    w.Key("multipart");
    w.BeginArray();
    for (const FormField& f : *form) {
      w.BeginObject();
      w.Key("name");
      // Not passed through Latin1 like the header text: SplitForm has already made the name valid
      // UTF-8, and a second conversion would garble it. A part without a name is kept as null.
      if (f.name)
        w.String(*f.name);
      else
        w.Null();
      w.Key("size");
      w.Int(static_cast<int64_t>(f.value.size()));
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

std::string ErrorPage(int status) {
  return "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n        <title>Error "
         "response</title>\n    </head>\n    <body>\n        <h1>Error response</h1>\n        <p>Error code: " +
         std::to_string(status) + "</p>\n        <p>Message: " + std::string(ReasonPhrase(status)) +
         ".</p>\n    </body>\n</html>\n";
}

// Returns a context the caller owns, or null with error filled in.
SSL_CTX* MakeTlsContext(const std::string& cert, const std::string& key, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    error = "SSL_CTX_new failed";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A client that drops the TCP connection without a TLS close_notify is then read as an ordinary
  // end of stream, not as a protocol error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The certificate goes first so that loading the key also checks that the two belong together.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    error = "cannot load " + cert + " and " + key + ": " + buf;
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // HTTP/1.1 only, as the backend's load balancer offers it to the proxy.
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
         void*) -> int {
        // ALPN lists are length-prefixed: 0x08 and then the eight characters of the name, nine
        // bytes once the literal's NUL is taken off. It is static because OpenSSL reads the chosen
        // name after the callback has returned.
        static const unsigned char kMine[] = "\x08http/1.1";
        unsigned char* chosen = nullptr;
        // When the client does not offer http/1.1 the handshake goes on without ALPN instead of
        // failing.
        if (SSL_select_next_proto(&chosen, outlen, kMine, sizeof kMine - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_NOACK;
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

// Runs serve(fd) on a thread of its own for every connection accepted on listenFd.
template <class F>
void AcceptForever(int listenFd, F serve) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Both concern a single accept call, not the listening socket, so the next try needs no
      // pause.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: let some connections end first.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    try {
      // The lambda holds its own copies of fd and serve, because the loop moves on to the next
      // connection while the thread runs.
      std::thread([fd, serve] { serve(fd); }).detach();
    } catch (const std::system_error&) {
      ::close(fd);  // no thread to serve it
    }
  }
}

}  // namespace

struct Backend::Impl {
  Options o;
  // Null means plain HTTP; ServeBackend tests it for each connection.
  SSL_CTX* ctx = nullptr;
  std::string certFile;
  // The listening sockets. The fd parameter of ServeBackend and ServeControl is an accepted
  // connection and hides this member.
  int fd = -1, controlFd = -1;
  int port = 0, controlPort = 0;
  // Used by the connection threads of both ports at once.
  State state;
  DecoderPool decoders;

  explicit Impl(const Options& options)
      : o(options), state(StateOptions{.record = options.record != "none", .maxRecords = options.maxRecords}) {}

  void ServeBackend(int fd);
  // False when the connection has ended (closed, reset or given up).
  bool Answer(HttpConn& conn, const HttpRequest& req);
  void ServeControl(int fd);
  std::pair<int, std::string> Control(const HttpRequest& req);
};

void Backend::Impl::ServeBackend(int fd) {
  state.CountConnection();
  // Declared before conn and so destroyed after it: the connection is counted as closed on every
  // return path, and only once conn has been torn down.
  struct Closed {
    State& s;
    ~Closed() { s.ConnectionClosed(); }
  } closed{state};
  const int one = 1;
  // One write per answer, but a client's request may come in two.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  HttpConn conn(fd, ctx ? SSL_new(ctx) : nullptr);
  // A failed handshake still counts as a connection but not as a handshake.
  if (!conn.Handshake(kHandshakeLimit)) return;
  if (ctx) state.CountHandshake();
  HttpRequest req;
  for (;;) {
    switch (conn.Next(req)) {
      case HttpConn::Read::kClosed:
        return;
      case HttpConn::Read::kBad:
        // After a request that could not be read, the start of the next one is unknown, so the
        // connection ends with this error page.
        conn.Respond(conn.badStatus(), {{"Content-Type", "text/html;charset=utf-8"}}, ErrorPage(conn.badStatus()),
                     false);
        return;
      case HttpConn::Read::kRequest:
        break;
    }
    if (!Answer(conn, req) || !req.keepAlive) return;
  }
}

// The order matters: the form is split and totalled first, then the request is recorded and its
// behaviour taken, then the delay runs, and only then is the submission counted and the answer
// sent.
bool Backend::Impl::Answer(HttpConn& conn, const HttpRequest& req) {
  const auto contentType = req.Header("Content-Type");
  std::optional<std::vector<FormField>> form;
  // The field values are views into req.body, so form is usable only while req stays unchanged.
  if (contentType && !contentType->empty()) form = SplitForm(*contentType, req.body);
  std::optional<SubmissionTotals> submission;
  if (o.sums && form && req.path == kSubmissionPath) submission = decoders.Take()->Totals(*form);
  // With recording off no JSON is built, but the request still goes to State, which hands out the
  // behaviours. If it has none, a default-constructed Behaviour applies.
  Behaviour b =
      state.TakeRequest(o.record == "none" ? std::string() : Record(req, form), req.path).value_or(Behaviour{});

  // Counted before the client can see the answer, so that a client reading
  // /sums right after its answer finds its submission there.
  std::optional<bool> counted;
  // Counts the submission at most once and remembers the verdict, which the failed write below
  // needs. Does nothing for requests that are not counted submissions.
  auto decided = [&](bool accepted) {
    if (submission && !counted) {
      state.AddSubmission(*submission, accepted);
      counted = accepted;
    }
  };
  // Runs ahead of every action, so resets, closes and garbage can be delayed too.
  if (b.delaySeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(b.delaySeconds));
  switch (b.action) {
    case Behaviour::Action::kReset:
      decided(false);
      conn.Reset();
      return false;
    case Behaviour::Action::kClose:
      decided(false);
      conn.Close();
      return false;
    case Behaviour::Action::kGarbage:
      decided(false);
      conn.WriteRaw(kGarbage);
      conn.Close();
      return false;
    case Behaviour::Action::kHang:
      decided(false);
      conn.WaitUntilGone(o.hangLimit);
      conn.Close();
      return false;
    case Behaviour::Action::kAnswer:
      break;
  }
  std::string body;
  // The first source that is set wins: a bodySize of 5 gives xxxxx even if a body was scripted as
  // well. Only when neither is set does the path decide.
  if (b.bodySize) {
    body.assign(*b.bodySize, 'x');
  } else if (b.body) {
    body = *b.body;
  } else if (req.path == kSubmissionPath) {
    // A decoder is taken anew here, not kept since the totals, so none is held through the delay
    // above.
    auto answer = decoders.Take()->ConfigAnswer(form ? &*form : nullptr);
    // Where the Python simulator's answer fails it closes without one, and
    // counts the submission nowhere.
    if (!answer) {
      conn.Close();
      return false;
    }
    body = std::move(*answer);
  } else {
    body = R"({"ok":true})";
  }
  std::vector<std::pair<std::string, std::string>> headers;
  switch (b.contentTypeKind) {
    case Behaviour::ContentType::kDefault:
      // A scripted body gets no Content-Type unless one was scripted too; a bodySize filler
      // without a body is still labelled as JSON.
      if (!b.body) headers.emplace_back("Content-Type", "application/json");
      break;
    case Behaviour::ContentType::kGiven:
      headers.emplace_back("Content-Type", b.contentType);
      break;
    case Behaviour::ContentType::kOmitted:
      break;
  }
  // Redirects count as accepted as well: 399 is accepted, 400 is not.
  decided(b.status < 400);
  if (!conn.Respond(b.status, headers, body, req.keepAlive)) {
    // An accepted submission whose answer could not be written is taken out again, as the client
    // never learnt of it. One counted as refused stays. The dereference holds because counted is
    // set only when submission is.
    if (counted == true) state.WithdrawSubmission(*submission);
    return false;
  }
  return true;
}

// Answers one control request with a status and a JSON body. Routes are compared with the whole
// target, and a POST body must parse even where the route ignores it, as /reset does.
std::pair<int, std::string> Backend::Impl::Control(const HttpRequest& req) {
  static const std::string kUnknown = R"({"error": "unknown"})";
  static const std::string kOk = R"({"ok": true})";
  if (req.method == "GET") {
    if (req.target == "/requests") return {200, state.RequestsJson()};
    if (req.target == "/stats") return {200, state.StatsJson()};
    if (req.target == "/sums") return {200, state.SumsJson()};
    return {404, kUnknown};
  }
  if (req.method != "POST") return {501, R"({"error": "unsupported method"})"};
  simdjson::dom::parser parser;
  simdjson::dom::element data;
  // An empty body is read as null, so a bare POST to /default clears the default, while one to
  // /script is refused for not being a list.
  const std::string text = req.body.empty() ? std::string("null") : req.body;
  // data refers into memory owned by parser, which therefore has to outlive every use of it below.
  if (auto err = parser.parse(text).get(data)) {
    std::string out;
    PyJsonWriter w(out);
    w.BeginObject();
    w.Key("error");
    w.String(std::string("not JSON: ") + simdjson::error_message(err));
    w.EndObject();
    return {400, out};
  }
  auto bad = [](const std::string& why) {
    std::string out;
    PyJsonWriter w(out);
    w.BeginObject();
    w.Key("error");
    w.String(why);
    w.EndObject();
    return std::pair{400, out};
  };
  if (req.target == "/script") {
    if (!data.is_array()) return bad("a JSON list of behaviours");
    // The list is completed before State sees it, so one bad entry leaves the current script
    // untouched.
    std::vector<Behaviour> list;
    for (auto e : simdjson::dom::array(data)) {
      auto b = ParseBehaviour(e);
      if (!b) return bad(b.error());
      list.push_back(std::move(*b));
    }
    state.Script(std::move(list));
    return {200, kOk};
  }
  if (req.target == "/default") {
    if (data.is_null()) {
      state.SetDefault(std::nullopt);
      return {200, kOk};
    }
    auto b = ParseBehaviour(data);
    if (!b) return bad(b.error());
    state.SetDefault(std::move(*b));
    return {200, kOk};
  }
  if (req.target == "/reset") {
    state.Reset();
    return {200, kOk};
  }
  return {404, kUnknown};
}

// The control port speaks plain HTTP even when the main one uses TLS, and its connections are not
// added to the connection counts.
void Backend::Impl::ServeControl(int fd) {
  HttpConn conn(fd, nullptr);
  HttpRequest req;
  for (;;) {
    switch (conn.Next(req)) {
      case HttpConn::Read::kClosed:
        return;
      case HttpConn::Read::kBad:
        conn.Respond(conn.badStatus(), {{"Content-Type", "text/html;charset=utf-8"}}, ErrorPage(conn.badStatus()),
                     false);
        return;
      case HttpConn::Read::kRequest:
        break;
    }
    auto [status, body] = Control(req);
    if (!conn.Respond(status, {{"Content-Type", "application/json"}}, body, req.keepAlive) || !req.keepAlive) return;
  }
}

// Everything that can return an error comes before the threads start, so a failed Start leaves no
// thread holding a pointer to the freed Impl.
std::expected<std::unique_ptr<Backend>, std::string> Backend::Start(const Options& o) {
  if (!IsLoopback(o.host)) return std::unexpected("--host must be a loopback address (127.0.0.0/8, ::1, localhost)");
  auto impl = std::make_unique<Impl>(o);
  if (!o.plain) {
    std::string cert = o.certFile, key = o.keyFile;
    // A given certificate is used with o.keyFile as it stands; certDir and certMode matter only
    // without one.
    if (cert.empty()) {
      auto made = MakeCert(o.certDir, o.certMode);
      if (!made) return std::unexpected(made.error());
      std::tie(cert, key) = *made;
    }
    std::string error;
    impl->ctx = MakeTlsContext(cert, key, error);
    if (!impl->ctx) return std::unexpected(error);
    impl->certFile = std::filesystem::absolute(cert).string();
  }
  auto main = Listen(o.host, o.port);
  if (!main) return std::unexpected(main.error());
  std::tie(impl->fd, impl->port) = *main;
  auto control = Listen("127.0.0.1", o.controlPort);
  if (!control) return std::unexpected(control.error());
  std::tie(impl->controlFd, impl->controlPort) = *control;
  // The acceptors and connection threads use the state for the life of the
  // process; it is never destroyed under them.
  Impl* p = impl.get();
  std::thread([p] { AcceptForever(p->fd, [p](int fd) { p->ServeBackend(fd); }); }).detach();
  std::thread([p] { AcceptForever(p->controlFd, [p](int fd) { p->ServeControl(fd); }); }).detach();
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Backend>(new Backend(std::move(impl)));
}

Backend::Backend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Backend::~Backend() {
  // Threads still use the state: leave it to the end of the process.
  (void)impl_.release();
}

// The port really bound, so it is also right when the options asked for 0.
int Backend::Port() const { return impl_->port; }
int Backend::ControlPort() const { return impl_->controlPort; }
// Empty in plain mode, otherwise an absolute path that a client can use from another working
// directory.
const std::string& Backend::CertFile() const { return impl_->certFile; }

std::expected<std::pair<std::string, std::string>, std::string> MakeCert(const std::string& dir,
                                                                         const std::string& mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot make " + dir + ": " + ec.message());
  const std::string cert = dir + "/sim-" + mode + ".crt";
  const std::string key = dir + "/sim-" + mode + ".key";
  // An existing pair is reused without running openssl; if either file is missing, both are made
  // again.
  if (std::filesystem::exists(cert) && std::filesystem::exists(key)) return std::pair{cert, key};
  // With the process id in the name, two runs sharing the directory do not write into each other's
  // unfinished files.
  const std::string tmp = "." + std::to_string(::getpid()) + ".tmp";
  std::vector<std::string> args = {
      "openssl", "req",   "-x509", "-newkey", "ec",      "-pkeyopt", "ec_paramgen_curve:prime256v1",
      "-nodes",  "-days", "30",    "-keyout", key + tmp, "-out",     cert + tmp};
  // The modes differ in the names a client can verify: normal covers the local names and
  // addresses, nonames has neither a common name nor alternative names, and wrongname carries only
  // a foreign host.
  if (mode == "normal") {
    args.insert(args.end(), {"-subj", "/CN=localhost", "-addext",
                             "subjectAltName=DNS:localhost,DNS:ingest.quorvane.example,IP:127.0.0.1,IP:::1", "-addext",
                             "basicConstraints=critical,CA:TRUE"});
  } else if (mode == "nonames") {
    args.insert(args.end(), {"-subj", "/O=Simulator Without Names", "-addext", "basicConstraints=critical,CA:TRUE"});
  } else if (mode == "wrongname") {
    args.insert(args.end(), {"-subj", "/CN=other.example", "-addext", "subjectAltName=DNS:other.example", "-addext",
                             "basicConstraints=critical,CA:TRUE"});
  } else {
    return std::unexpected("unknown certificate mode " + mode);
  }
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(std::string("cannot run openssl: ") + std::strerror(rc));
  int status = 0;
  // A signal can interrupt the wait; without the retry, status would be read before the child has
  // ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("openssl req failed for " + cert);
  // openssl wrote under temporary names, so the final names appear only after it has succeeded and
  // the check at the top never finds a half-written file.
  std::filesystem::rename(key + tmp, key, ec);
  if (!ec) std::filesystem::rename(cert + tmp, cert, ec);
  if (ec) return std::unexpected("cannot write " + cert + ": " + ec.message());
  return std::pair{cert, key};
}

}  // namespace backendload
