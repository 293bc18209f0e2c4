// The load backend simulator (tools/backend_load) started as a child process
// on 127.0.0.1: its answers and sums against the Python backend simulator's
// for the same submissions, its sums under the daemon simulator's load, and
// every scripted failure as a client sees it (over HTTPS with libcurl, and on
// the wire over plain HTTP).
#include <curl/curl.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "apm/sender/harness.h"
#include "tools/sim_report.h"

namespace {

using apm::sender::testing::ChildProcess;
using apm::sender::testing::PlainHttp;
using apm::sender::testing::WaitFor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace simreport;

// QV_BINARY_DIR and QV_SOURCE_DIR must be string literals defined by the build, because the paths
// are joined by literal concatenation.
constexpr const char* kLoad = QV_BINARY_DIR "/tools/backend_load/backend_load";
constexpr const char* kPython = QV_SOURCE_DIR "/tools/backend_sim/backend_sim.py";
constexpr const char* kSubmission = "/api/performance/proxy";

std::string TempDir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal. The caller owns the directory and removes it.
  char tmpl[] = "/tmp/qv-backend-load-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// A simulator as a child process, known by its start-up line.
class Sim {
 public:
  explicit Sim(std::vector<std::string> argv) : dir_(TempDir()) {
    // Each simulator gets a certificate directory of its own, so two of them can run side by side
    // in one test.
    argv.insert(argv.end(), {"--cert-dir", dir_});
    process_ = std::make_unique<ChildProcess>(argv);
    simdjson::dom::parser parser;
    // The first line is a JSON object with the ports and the certificate path. Once it is read,
    // the object is ready for requests; a missing or mistyped key throws from the conversions
    // below.
    simdjson::dom::element start = parser.parse(process_->firstLine());
    port = static_cast<int>(int64_t(start["port"]));
    controlPort = static_cast<int>(int64_t(start["control_port"]));
    // Copied into a string because the view points into the parser, which ends with the
    // constructor.
    cert = std::string(std::string_view(start["cert"]));
  }
  ~Sim() {
    // The child goes first, then the directory it was given. Removal takes an error_code so that a
    // failure cannot throw out of the destructor.
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Url(const std::string& path) const {
    // An empty certificate path means the simulator speaks plain HTTP.
    return (cert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port) + path;
  }
  // Talks to the control port, which is plain HTTP even when the main port uses TLS. A status
  // other than 200 is recorded as a failure but the body is still returned, so requests that are
  // meant to be refused have to call PlainHttp directly.
  std::string Control(const std::string& method, const std::string& path, const std::string& body = "") const {
    auto a = PlainHttp(method, "http://127.0.0.1:" + std::to_string(controlPort) + path, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << ": " << a.body;
    return a.body;
  }
  // Fetches the counters anew on each call, which lets WaitFor poll a value until it changes.
  int64_t Stat(const char* name) const {
    simdjson::dom::parser parser;
    return int64_t(parser.parse(Control("GET", "/stats"))[name]);
  }

  int port = 0, controlPort = 0;
  std::string cert;

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
};

std::vector<std::string> LoadArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {kLoad};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::vector<std::string> PythonArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"python3", kPython, "--record", "meta"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// ---------------------------------------------------------------------------
// Clients

struct Answer {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::chrono::duration<double> took{};
  // Says whether a complete HTTP answer arrived, whatever its status: a 503 is answered, a dropped
  // connection is not.
  bool answered() const { return rc == CURLE_OK; }
};

size_t Collect(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  // libcurl takes any other count as a write error and aborts the transfer.
  return s * n;
}

// One request on a connection of its own (libcurl, HTTPS trusting the
// simulator's certificate).
Answer Send(const Sim& sim, const std::string& path, const std::string& contentType = "",
            const std::optional<std::string>& body = std::nullopt, std::chrono::milliseconds limit = 10s) {
  Answer a;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, sim.Url(path).c_str());
  // Keeps proxy settings in the environment from diverting requests meant for the local simulator.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Send runs on several threads at once in some tests, where libcurl must not use signals for its
  // timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole exchange, connecting included. When it runs out, rc is
  // CURLE_OPERATION_TIMEDOUT, which the tests tell apart from an end brought about by the
  // simulator.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!sim.cert.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, sim.cert.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_slist* headers = nullptr;
  if (!contentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
  // A header name with no value removes the header. Otherwise libcurl may send "Expect:
  // 100-continue" with larger bodies and pause for an interim answer, which would blur the
  // timings.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Without a body the request is a GET; with one, even an empty one, it is a POST. The size is
  // given because libcurl would otherwise measure up to the first zero byte, and the data is not
  // copied, so body has to live until the transfer is done.
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  }
  const auto t0 = Clock::now();
  a.rc = curl_easy_perform(h);
  a.took = Clock::now() - t0;
  // Stays 0 when no response came.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return a;
}

// How a plain-HTTP exchange ended, byte by byte.
struct Wire {
  // kEof is an orderly close by the peer, kReset a connection reset, kTimeout the caller's limit
  // running out, and kError anything else, including a failed connect or send.
  enum class End { kEof, kReset, kTimeout, kError };
  std::string bytes;
  End end = End::kError;
  std::chrono::duration<double> took{};
};

Wire RawExchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  // Starts out as kError, so the early return below needs no assignment of its own.
  Wire w;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto t0 = Clock::now();
  // A short send counts as a failure too. MSG_NOSIGNAL turns a write to a closed connection into
  // an error return, where SIGPIPE would end the test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return w;
  }
  const auto deadline = t0 + limit;
  // The deadline is what normally ends the wait; the cap on turns bounds the loop should poll keep
  // returning early.
  for (int turns = 0; turns < 100000; ++turns) {
    // Worked out again on each turn, so a peer that sends a few bytes at a time cannot stretch the
    // limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      w.end = Wire::End::kTimeout;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      w.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    // recv returns 0 once the peer has closed in order, and whatever arrived before that is
    // already in bytes.
    w.end = n == 0 ? Wire::End::kEof : errno == ECONNRESET ? Wire::End::kReset : Wire::End::kError;
    break;
  }
  w.took = Clock::now() - t0;
  ::close(fd);
  return w;
}

// ---------------------------------------------------------------------------
// Submissions

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes make 24 bits, read off as four 6-bit digits from the top (shifts 18, 12, 6, 0).
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to uint8_t matter: where char is signed, a byte of 0x80 or more would otherwise be
    // sign-extended and spoil the neighbouring bits.
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left over gives two digits and "==", so "a" becomes "YQ==". Two give three digits and
  // one "=", so "ab" becomes "YWI=".
  if (i + 1 == in.size()) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string Gzip(std::string_view text) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  // Room for the worst case, so compression cannot run out of space; the next line writes into the
  // buffer and then cuts it to the size really used.
  std::string out(libdeflate_gzip_compress_bound(c, text.size()), '\0');
  out.resize(libdeflate_gzip_compress(c, text.data(), text.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// An application field: Base64 of gzip of the document.
std::string Field(std::string_view json) { return Base64(Gzip(json)); }

// {"<key>": {"services": <services>}} as a field.
std::string App(const std::string& key, const std::string& services) {
  // The document's single key repeats the name of the field that carries it. The "nokey" entry
  // further down is a field where the two differ.
  return Field(R"({")" + key + R"(": {"services": )" + services + R"(, "errors": {}}})");
}

struct Part {
  std::string header;  // the part's header lines, without the blank line
  std::string value;
};
Part Named(const std::string& name, const std::string& value) {
  return {"Content-Disposition: form-data; name=\"" + name + "\"", value};
}

std::string Form(const std::string& boundary, const std::vector<Part>& parts, bool close = true) {
  std::string body;
  for (const Part& p : parts) body += "--" + boundary + "\r\n" + p.header + "\r\n\r\n" + p.value + "\r\n";
  // Left out when close is false, which leaves the last part without the delimiter that would end
  // the form.
  if (close) body += "--" + boundary + "--\r\n";
  return body;
}

struct Submission {
  std::string name;
  std::string contentType;
  std::string body;
};

Submission Multipart(std::string name, const std::vector<Part>& parts) {
  return {std::move(name), "multipart/form-data; boundary=b0undary", Form("b0undary", parts)};
}

// The bodies sent to both simulators. The names only label a failure: what to expect comes from
// the Python simulator at run time, so an entry can be added without writing out its answer. The
// first entry is sent once more as the refused submission, so it has to stay one that decodes and
// fills the sums.
std::vector<Submission> OddAndPlainSubmissions() {
  const std::string k1 = "zq_Akey1", k2 = "zq_Akey2";
  const std::string plain = App(k1, R"({"a": {"requests": 10, "rtx": 3}, "b": {"requests": 5, "rtx": 1}})");
  // A gzip stream whose Base64 needs no padding, then one '=' more: Python takes it.
  std::string tidy = Gzip(R"({"zq_Akey2": {"services": {"x": {"requests": 4, "rtx": 4}}}})");
  while (tidy.size() % 3 != 0) tidy += '\0';  // trailing bytes after the member are ignored
  // Used whole, doubled, with text after it, and cut by 6 bytes. A gzip member ends in an 8-byte
  // trailer of checksum and length, so the cut leaves the compressed data complete and only the
  // trailer short.
  const std::string gz = Gzip(R"({"zq_Akey1": {"services": {"t": {"requests": 2, "rtx": 1}}}})");
  return {
      Multipart("a daemon's upload",
                {Named("metadata", R"({"server": "web-1", "env": "prod", "apps": ["zq_Akey1", "zq_Akey2"]})"),
                 Named(k1, plain), Named(k2, App(k2, R"({"x": {"requests": 7, "rtx": 0}})"))}),
      Multipart("a proxy's submission",
                {Named("metadata", R"({"env": "stage", "upstream_servers": {"s1": {}, "s2": {}, "s1": {"x": 1}},)"
                                   R"( "upstream_apps": ["zq_Akey1"]})"),
                 Named(k1, plain)}),
      Multipart("a field twice; the env of the first metadata, the applications of the last",
                {Named("metadata", R"({"env": "prod", "server": "a", "apps": ["zq_Akey1"]})"), Named(k1, plain),
                 Named("metadata", R"({"env": "other", "server": "b", "apps": "ab"})"), Named(k1, plain)}),
      Multipart(
          "counts as Python's int() reads them; a repeated name counts once, with its last value",
          {Named("metadata", R"({"env": "prod"})"),
           Named(k1, App(k1, R"({"s1": {"requests": "12", "rtx": " 1_0 "}, "s2": {"requests": 2.9, "rtx": true},)"
                             R"( "s3": {"requests": null, "rtx": []}, "s4": {"requests": 0, "rtx": {}},)"
                             R"( "s5": {"requests": -2.5, "rtx": 1}, "s6": [1, 2], "s7": "x",)"
                             R"( "s8": {"requests": 100}, "s8": {"requests": 3, "rtx": 1, "requests": 4}})")),
           Named(k2, Field(R"({"zq_Akey2": {"services": {}}, "zq_Akey2": {"services": {"a": {"requests": 9}}}})"))}),
      Multipart("fields that are no Base64 of gzip of an aggregate",
                {Named("metadata", R"({"env": "bad"})"), Named("unpadded", "YWI"), Named("star", "YW*j"),
                 Named("leading", "=YWJj"), Named("excess", "YQ==="), Named("spaced", "YWJj YWJj"),
                 Named("notgzip", Base64("hello, this is no gzip at all")), Named("notjson", Field("not json")),
                 Named("list", Field("[1, 2]")), Named("nokey", Field(R"({"other": {}})")),
                 Named("flat", Field(R"({"flat": 5})")), Named("svclist", Field(R"({"svclist": {"services": [1]}})")),
                 Named("svctext", Field(R"({"svctext": {"services": "abc"}})")),
                 Named("reqlist", Field(R"({"reqlist": {"services": {"a": {"requests": [1]}}}})")),
                 Named("reqtext", Field(R"({"reqtext": {"services": {"a": {"requests": "1x"}}}})")),
                 Named("truncated", Base64(gz.substr(0, gz.size() - 6))), Named("empty", "")}),
      Multipart("Base64 padding and gzip members Python accepts",
                {Named("metadata", R"({"env": 5})"), Named(k2, Base64(tidy) + "="), Named(k1, Base64(gz + gz)),
                 Named(k1, Base64(gz + "trailing"))}),
      {"part headers of other writers", "multipart/form-data; boundary=\"q b\"; charset=utf-8",
       Form("q b", {{"CONTENT-DISPOSITION: FORM-DATA; filename=\"f.txt\"; NAME=\"zq_Akey1\"", plain},
                    {"Content-Type: text/plain\r\nContent-Disposition: form-data; name=\"zq_Akey2\"",
                     App(k2, R"({"x": {"requests": 1, "rtx": 1}})")},
                    {"Content-Disposition: form-data; name=\"esc\\\"aped\"", Field(R"({"a": 1})")},
                    {"Content-Disposition: form-data; name=\"bad\xff\xfe"
                     "byte\"",
                     Field(R"({"a": 1})")},
                    {"Content-Type: text/plain", "a part without a name"},
                    {"Content-Disposition: form-data; name=\"metadata\"", R"({"env": "h\u00e9", "server": "s"})"}})},
      {"a preamble, a part without a blank line and no closing delimiter", "multipart/form-data; boundary=b0undary",
       "this is the preamble\r\n--b0undary\r\nContent-Disposition: form-data; name=\"junk\"\r\n" +
           Form("b0undary",
                {Named("metadata", R"({"server": "p", "env": "prod", "apps": ["zq_Akey1"]})"), Named(k1, plain)},
                false)},
      Multipart(
          "names outside ASCII",
          {Named("metadata", R"({"server": "srv-\u00e9-\u65e5\u672c-\ud834\udd1e", "env": "\u00fcnic\u00f6de",)"
                             R"( "apps": ["zq_\u00fc"]})"),
           Named("zq_\xc3\xbc", Field("{\"zq_\xc3\xbc\": {\"services\": {\"a\": {\"requests\": 3, \"rtx\": 2}}}}"))}),
      Multipart("server and application names that are not strings",
                {Named("metadata", R"({"server": 1, "upstream_servers": {"1": {}, "x": {}},)"
                                   R"( "apps": [true, 1, 1.0, 2.5, 1e16, 0.0001, 1e-5, null, "s", "s"]})")}),
      Multipart("applications from an object's keys; metadata that is no object is passed over",
                {Named("metadata", R"({"server": "o", "apps": {"k": 1, "j": 2, "k": 3}})"), Named("metadata", "[1]"),
                 Named("metadata", "{not json")}),
      Multipart("a server name that is a list: no answer", {Named("metadata", R"({"server": ["a"], "apps": []})")}),
      Multipart("an application list that is a number, with a server: no answer",
                {Named("metadata", R"({"server": "s", "apps": 5})"), Named(k1, plain)}),
      Multipart("an application list that is a number, without servers",
                {Named("metadata", R"({"server": "", "apps": 5, "env": "prod"})"), Named(k1, plain)}),
      Multipart("upstream servers that are a list: no answer",
                {Named("metadata", R"({"upstream_servers": ["a"], "env": "prod"})"), Named(k1, plain)}),
      {"no multipart form", "application/json", R"({"server": "x"})"},
      {"no boundary", "multipart/form-data", Form("b0undary", {Named(k1, plain)})},
  };
}

// A sums table as text (object order kept) for comparing two simulators.
std::string Minified(simdjson::dom::element e) { return simdjson::minify(e); }

std::vector<std::string> ErrorFields(simdjson::dom::element errors) {
  std::vector<std::string> out;
  for (auto e : simdjson::dom::array(errors)) {
    const std::string_view text(e);
    // Keeps what stands before the first ": ", so "star: some reason" becomes "star". A text
    // without that separator is kept whole, since substr then gets npos.
    out.emplace_back(text.substr(0, text.find(": ")));
  }
  return out;
}

TEST(BackendLoad, AnswersAndSumsAreThePythonSimulators) {
  // The Python simulator serves as the reference and gets the same requests in the same order,
  // because the sums compared at the end build up over the whole test.
  Sim load(LoadArgs()), python(PythonArgs());
  for (const Submission& s : OddAndPlainSubmissions()) {
    SCOPED_TRACE(s.name);
    const Answer want = Send(python, kSubmission, s.contentType, s.body);
    const Answer got = Send(load, kSubmission, s.contentType, s.body);
    // Both may leave a submission unanswered; only a difference between them fails.
    ASSERT_EQ(got.answered(), want.answered()) << curl_easy_strerror(got.rc) << " / " << curl_easy_strerror(want.rc);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.body, want.body);
  }
  // A refused submission is counted apart.
  const Submission first = OddAndPlainSubmissions().front();
  // One scripted answer each, used up by the next submission, so the request to the other path
  // further down gets the ordinary answer again.
  for (const Sim* sim : {&load, &python}) sim->Control("POST", "/script", R"([{"status": 503, "body": "no"}])");
  EXPECT_EQ(Send(load, kSubmission, first.contentType, first.body).status, 503);
  EXPECT_EQ(Send(python, kSubmission, first.contentType, first.body).status, 503);
  const Answer other = Send(load, "/api/config", "application/json", "{}");
  EXPECT_EQ(other.body, Send(python, "/api/config", "application/json", "{}").body);

  // An element lives in its parser, and a second parse would overwrite the first document, so each
  // side needs a parser of its own.
  simdjson::dom::parser p1, p2;
  simdjson::dom::element got = p1.parse(load.Control("GET", "/sums"));
  simdjson::dom::element want = p2.parse(python.Control("GET", "/sums"));
  // Compared as text, so the order of the keys has to match as well as the numbers.
  EXPECT_EQ(Minified(got["received"]), Minified(want["received"]));
  EXPECT_EQ(Minified(got["refused"]), Minified(want["refused"]));
  EXPECT_EQ(int64_t(got["undecodable"]), int64_t(want["undecodable"]));
  // The texts of the reasons differ (zlib's and simdjson's words); the fields they name do not.
  EXPECT_EQ(ErrorFields(got["errors"]), ErrorFields(want["errors"]));
  // The cases above are meant to reach every table: a change that empties one would hide a difference.
  EXPECT_NE(Minified(want["received"]), "{}");
  EXPECT_NE(Minified(want["refused"]), "{}");
  // The entry of malformed fields alone carries sixteen besides its metadata, so a total under 15
  // would mean that most of that entry was no longer being tested.
  EXPECT_GE(int64_t(want["undecodable"]), 15);
}

TEST(BackendLoad, SumsEqualWhatTheDaemonSimulatorSent) {
  Sim load(LoadArgs({"--record", "none"}));
  // Scripted answers go to matching requests in order: one upload in five is
  // refused, for the first 35; the 36th gets the default answer.
  std::string list = "[";
  // Each turn adds one refusal and four normal answers, so 7 turns cover 35 uploads with 7
  // refusals.
  for (int i = 0; i < 7; ++i) list += std::string(i ? ", " : "") + R"({"status": 503}, {"status": 200, "repeat": 4})";
  load.Control("POST", "/script", list + "]");
  SimRun run;
  RunSim({"--url", load.Url(kSubmission), "--cacert", load.cert, "--http1.1", "--servers", "8", "--apps", "4", "--envs",
          "2", "--apps-per-server", "2", "--uploads", "36", "--concurrency", "1"},
         run);
  // The report is only worth comparing after a successful run, so the test stops here otherwise.
  ASSERT_EQ(run.exitCode, 0) << run.err;
  simdjson::dom::parser parser;
  simdjson::dom::element sums = parser.parse(load.Control("GET", "/sums"));
  // The simulator calls its count "submissions" and the sender calls it "uploads"; ReadSums brings
  // both into the same form so that they compare directly.
  EXPECT_EQ(ReadSums(sums["received"], "submissions"), ReadSums(run.report["sent"], "uploads"));
  EXPECT_EQ(ReadSums(sums["refused"], "submissions"), ReadSums(run.report["failed"], "uploads"));
  EXPECT_EQ(int64_t(sums["undecodable"]), 0);
  // 36 uploads less the 7 refused.
  EXPECT_EQ(int64_t(run.report["uploads"]["ok"]), 29);
  EXPECT_EQ(int64_t(run.report["uploads"]["failed"]), 7);
  EXPECT_EQ(load.Stat("requests"), 36);
}

TEST(BackendLoad, ConcurrentSubmissionsAreAllCounted) {
  Sim load(LoadArgs({"--record", "none"}));
  // 4 threads with 15 submissions each, 60 in all.
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::future<int>> done;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because every future is collected before the test ends.
    done.push_back(std::async(std::launch::async, [&, t] {
      int ok = 0;
      for (int i = 0; i < kEach; ++i) {
        // Each thread has a key of its own and goes round three environments, so a lost or
        // misfiled submission shows in one particular row.
        const std::string key = "zq_Athread" + std::to_string(t);
        const Submission s =
            Multipart("", {Named("metadata", R"({"env": "e)" + std::to_string(i % 3) + R"("})"),
                           Named(key, App(key, R"({"a": {"requests": )" + std::to_string(i + 1) + R"(, "rtx": 1}})"))});
        // Adds 1 for a status of 200 and 0 for anything else.
        ok += Send(load, kSubmission, s.contentType, s.body).status == 200;
      }
      return ok;
    }));
  }
  int ok = 0;
  // get() waits for its thread, so all submissions are finished before the sums are read.
  for (auto& f : done) ok += f.get();
  EXPECT_EQ(ok, kThreads * kEach);
  Sums want;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      // Thread and environment pick the row, each of which gets five submissions. For e0 these are
      // i = 0, 3, 6, 9 and 12, which makes 1 + 4 + 7 + 10 + 13 = 35 requests and 5 rtx.
      Tally& x = want[{"zq_Athread" + std::to_string(t), "e" + std::to_string(i % 3)}];
      ++x.uploads;
      x.requests += i + 1;
      x.rtx += 1;
    }
  simdjson::dom::parser parser;
  simdjson::dom::element sums = parser.parse(load.Control("GET", "/sums"));
  EXPECT_EQ(ReadSums(sums["received"], "submissions"), want);
  // Send opens a new connection each time, hence one handshake per submission. The control
  // requests are plain HTTP and add none.
  EXPECT_EQ(load.Stat("handshakes"), kThreads * kEach);
}

// Every way a scripted answer can fail, as libcurl sees it over HTTPS, and
// where the submission is counted.
TEST(BackendLoad, ScriptedFailuresOverHttps) {
  struct Case {
    const char* behaviour;
    bool answered;
    long status;
    const char* body;
  };
  // A body_size of 5 yields five 'x' characters, and an action the simulator does not know is
  // treated as an ordinary answer.
  const Case cases[] = {
      {R"({"status": 503, "body": "try later"})", true, 503, "try later"},
      {R"({"status": 429, "body_size": 5})", true, 429, "xxxxx"},
      {R"({"action": "close"})", false, 0, ""},
      {R"({"action": "reset"})", false, 0, ""},
      {R"({"action": "garbage"})", false, 0, ""},
      {R"({"action": "hang"})", false, 0, ""},
      {R"({"action": "no such action", "body": "normal"})", true, 200, "normal"},
  };
  // The hang ends after 1 second, well inside the client's 5, so it is the simulator that ends the
  // exchange.
  Sim load(LoadArgs({"--hang-limit", "1"}));
  const std::string key = "zq_Afailures";
  const Submission s = Multipart("", {Named("metadata", R"({"env": "prod", "server": "s"})"),
                                      Named(key, App(key, R"({"a": {"requests": 10, "rtx": 2}})"))});
  // Running totals, because the simulator is not reset between the cases.
  int refused = 0, received = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    load.Control("POST", "/script", std::string("[") + c.behaviour + "]");
    const Answer a = Send(load, kSubmission, s.contentType, s.body, 5s);
    EXPECT_EQ(a.answered(), c.answered) << curl_easy_strerror(a.rc);
    if (c.answered) {
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.body);
    } else {
      EXPECT_NE(a.rc, CURLE_OPERATION_TIMEDOUT) << "the simulator must end the exchange itself";
    }
    (c.answered && c.status < 400 ? received : refused) += 1;
    // Checked after every case, so a wrong count points at the behaviour that caused it. Each
    // submission adds 10 requests and 2 rtx; after all seven cases one is received and six are
    // refused. Exchanges that broke off count as refused.
    simdjson::dom::parser parser;
    simdjson::dom::element sums = parser.parse(load.Control("GET", "/sums"));
    EXPECT_EQ(ReadSums(sums["received"], "submissions"),
              (received ? Sums{{{key, "prod"}, {received, 10 * received, 2 * received}}} : Sums{}));
    // Has no branch for zero because the first case is a refusal. If an answered case were put
    // first, this would expect a row of zeros where the table is empty.
    EXPECT_EQ(ReadSums(sums["refused"], "submissions"), (Sums{{{key, "prod"}, {refused, 10 * refused, 2 * refused}}}));
  }
  // After all of them the simulator answers as before.
  const Answer after = Send(load, kSubmission, s.contentType, s.body);
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find(R"("s": {"ok": true)"), std::string::npos) << after.body;
}

// The same failures on the wire (plain HTTP): what bytes came, and how the
// connection ended.
TEST(BackendLoad, ScriptedFailuresOnTheWire) {
  Sim load(LoadArgs({"--plain", "--hang-limit", "1"}));
  EXPECT_EQ(load.cert, "");
  // "Connection: close" makes the server close after an ordinary answer too. Otherwise RawExchange
  // would wait out its limit and report a timeout.
  const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* behaviour;
    Wire::End end;
    // A string_view, since the garbage answer begins with a zero byte and a plain C string would
    // look empty; its length of 24 is given by hand for the same reason.
    std::string_view prefix;  // of the bytes received; empty: none at all
    double minSeconds;
  };
  // The hang has to last at least 0.9 seconds, a little under its limit of 1 to allow for timer
  // slack. The delayed 502 must take its full 0.3.
  const Case cases[] = {
      {R"({"action": "close"})", Wire::End::kEof, "", 0},
      {R"({"action": "reset"})", Wire::End::kReset, "", 0},
      {R"({"action": "garbage"})", Wire::End::kEof, std::string_view("\x00\x01 this is no HTTP \xff\r\n\r\n", 24), 0},
      {R"({"action": "hang"})", Wire::End::kEof, "", 0.9},
      {R"({"delay": 0.3, "status": 502})", Wire::End::kEof, "HTTP/1.1 502 Bad Gateway\r\n", 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    load.Control("POST", "/script", std::string("[") + c.behaviour + "]");
    const Wire w = RawExchange(load.port, request, 5s);
    EXPECT_EQ(static_cast<int>(w.end), static_cast<int>(c.end));
    // An empty prefix would match any bytes at all, so the cases that expect nothing need a check
    // of their own.
    if (c.prefix.empty())
      EXPECT_EQ(w.bytes, "");
    else
      EXPECT_EQ(w.bytes.substr(0, c.prefix.size()), c.prefix);
    EXPECT_GE(w.took.count(), c.minSeconds);
    // Two seconds of slack on top of the minimum, still short of the 5-second limit of the
    // exchange.
    EXPECT_LT(w.took.count(), c.minSeconds + 2);
  }
}

TEST(BackendLoad, HangEndsWhenTheClientGoesAway) {
  Sim load(LoadArgs());  // the hang's own limit is 120 s
  // Set as the default rather than as a script entry, so it applies to any request.
  load.Control("POST", "/default", R"({"action": "hang"})");
  const Answer a = Send(load, "/anything", "", std::nullopt, 300ms);
  EXPECT_EQ(a.rc, CURLE_OPERATION_TIMEDOUT);
  // The client gives up after 300 ms. The connection being gone within 5 seconds, far short of the
  // hang's own limit, shows that the simulator noticed the client leave.
  EXPECT_TRUE(WaitFor([&] { return load.Stat("open") == 0; }, 5s)) << "the connection is still held";
  // Only the one Send counts; the requests to the control port are not included.
  EXPECT_EQ(load.Stat("connections"), 1);
}

TEST(BackendLoad, DelayedAnswersDoNotHoldOthersUp) {
  Sim load(LoadArgs());
  // The path ties this entry to /slow, so the request to /fast does not use it up.
  load.Control("POST", "/script", R"([{"path": "/slow", "delay": 1.0, "body": "slow"}])");
  auto slow = std::async(std::launch::async, [&] { return Send(load, "/slow"); });
  // Waits until the slow request has reached the simulator. Without this the fast one could be
  // answered first and the test would show nothing.
  ASSERT_TRUE(WaitFor([&] { return load.Stat("requests") == 1; }, 5s));
  const Answer fast = Send(load, "/fast");
  const Answer late = slow.get();
  EXPECT_EQ(late.body, "slow");
  EXPECT_GE(late.took.count(), 1.0);
  EXPECT_EQ(fast.body, R"({"ok":true})");
  // Half the delay of the slow request: had the fast one queued behind it, it would have taken
  // about a second.
  EXPECT_LT(fast.took.count(), 0.5);
}

TEST(BackendLoad, ScriptDefaultAndReset) {
  Sim load(LoadArgs({"--max-records", "2"}));
  // A request takes the first entry that fits it. /b passes over the entry for /a and takes the
  // one without a path; /a then gets its two 503s and after that the default answer.
  load.Control("POST", "/script",
               R"([{"path": "/a", "status": 503, "repeat": 2}, {"status": 418, "body": "tea", "content_type": null}])");
  struct Step {
    const char* path;
    long status;
    const char* body;
  };
  const Step steps[] = {
      {"/b", 418, "tea"}, {"/a", 503, R"({"ok":true})"}, {"/a", 503, R"({"ok":true})"}, {"/a", 200, R"({"ok":true})"}};
  for (const Step& s : steps) {
    const Answer a = Send(load, s.path);
    EXPECT_EQ(a.status, s.status) << s.path;
    EXPECT_EQ(a.body, s.body) << s.path;
  }
  // Replaces the default answer, which applies now that the script is used up.
  load.Control("POST", "/default", R"({"status": 500, "content_type": "text/plain", "body": "down"})");
  EXPECT_EQ(Send(load, "/c").status, 500);
  EXPECT_EQ(Send(load, "/d").status, 500);
  simdjson::dom::parser parser;
  simdjson::dom::element records = parser.parse(load.Control("GET", "/requests"));
  // Only the newest two records are kept, which is what --max-records asks for.
  ASSERT_EQ(simdjson::dom::array(records).size(), 2u);
  EXPECT_EQ(std::string_view(records.at(0)["path"]), "/c");
  EXPECT_EQ(std::string_view(records.at(1)["path"]), "/d");
  // The counter goes on past the record limit: four steps and the two requests after them.
  EXPECT_EQ(load.Stat("requests"), 6);

  // Brings back the built-in default answer and clears the counter, so /e gets a 200 and is
  // request number 1.
  load.Control("POST", "/reset");
  EXPECT_EQ(Send(load, "/e").status, 200);
  EXPECT_EQ(load.Stat("requests"), 1);
  // Sent with PlainHttp because Control expects a 200. The list is valid JSON, but its entry is a
  // number and not an object.
  EXPECT_EQ(PlainHttp("POST", "http://127.0.0.1:" + std::to_string(load.controlPort) + "/script", "[5]").status, 400);
  EXPECT_EQ(PlainHttp("GET", "http://127.0.0.1:" + std::to_string(load.controlPort) + "/nothing").status, 404);
}

TEST(BackendLoad, StaysOnLoopback) {
  // An address of another machine, the wildcard address and a host name: none of them is loopback,
  // and each has to be refused at start-up.
  for (const char* host : {"192.0.2.1", "0.0.0.0", "example.com"}) {
    // popen hands back standard output only, so standard error is merged in to catch the message
    // wherever it is written.
    const std::string cmd = std::string(kLoad) + " --host " + host + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns a wait status and not the exit code, hence WEXITSTATUS below.
    const int status = ::pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 1) << host;
    EXPECT_NE(out.find("loopback"), std::string::npos) << out;
  }
}

}  // namespace
