/*
 * Runs the sender tests against real helper processes, a scripted backend and a CONNECT proxy,
 * both Python scripts. Each helper is spawned with its stdout on a pipe, and its constructor
 * blocks until the first line arrives as JSON naming the ports. After that, control goes over
 * plain HTTP on loopback, and the recorded traffic comes back as JSON. Each helper object parses
 * with one parser of its own, so a new query invalidates elements returned earlier by the same
 * object. The rest serves assertions: header lookup, polling, a refusing port and a temporary log
 * file.
 */
#include "apm/sender/harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace apm::sender::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, or the read loop would never see EOF when the child dies
  // early.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // The first line announces the ports; a child that dies gives EOF instead.
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') firstLine_ += c;
  close(out[0]);
  if (firstLine_.empty()) throw std::runtime_error("child gave no start-up line: " + argv.back());
}

ChildProcess::~ChildProcess() {
  // A pid of zero or below would make kill signal a whole process group. After SIGKILL, waitpid
  // reaps the child so no zombie stays behind.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

namespace {

// libcurl may deliver one body in several pieces, so each is appended. Returning anything but the
// full byte count would abort the transfer.
size_t Collect(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}

int JsonInt(simdjson::dom::parser& parser, const std::string& line, const char* key) {
  simdjson::dom::element doc = parser.parse(line);
  return static_cast<int>(int64_t(doc[key]));
}

std::string MakeTempDir() {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/qv-sender-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  return tmpl;
}

std::vector<std::string> SimArgs(const std::string& dir, std::vector<std::string> extra) {
  std::vector<std::string> a = {"python3", QV_SOURCE_DIR "/tools/backend_sim/backend_sim.py", "--cert-dir", dir};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

}  // namespace

// Throws only when the transfer itself fails; an HTTP error status is returned in the answer. Any
// method other than POST is sent as GET.
PlainAnswer PlainHttp(const std::string& method, const std::string& url, const std::string& body) {
  PlainAnswer a;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The wildcard turns proxies off, so proxy variables in the environment cannot divert control
  // traffic.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  if (method == "POST") {
    // The size must be set before COPYPOSTFIELDS, which otherwise measures the body with strlen
    // and would cut it at a NUL byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  if (curl_easy_perform(h) != CURLE_OK) {
    curl_easy_cleanup(h);
    throw std::runtime_error("control request failed: " + url);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(h);
  return a;
}

BackendSim::BackendSim(std::vector<std::string> extraArgs)
    : tempDir_(MakeTempDir()), process_(SimArgs(tempDir_, extraArgs)) {
  for (auto& a : extraArgs) plain_ = plain_ || a == "--plain";
  simdjson::dom::element doc = parser_.parse(process_.firstLine());
  port_ = static_cast<int>(int64_t(doc["port"]));
  controlPort_ = static_cast<int>(int64_t(doc["control_port"]));
  // Copied out because the string view points into parser_, whose buffers the next parse reuses.
  cert_ = std::string(std::string_view(doc["cert"]));
}

BackendSim::~BackendSim() {
  // The simulator may still be writing; removing its certificates is harmless for it.
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters because an exception
  // leaving a destructor ends the program.
  std::filesystem::remove_all(tempDir_, ec);
}

std::string BackendSim::url(const std::string& host) const {
  return (plain_ ? "http://" : "https://") + host + ":" + std::to_string(port_);
}

void BackendSim::script(const std::string& json) {
  PlainHttp("POST", "http://127.0.0.1:" + std::to_string(controlPort_) + "/script", json);
}

void BackendSim::setDefault(const std::string& json) {
  PlainHttp("POST", "http://127.0.0.1:" + std::to_string(controlPort_) + "/default", json);
}

// The element points into parser_, so it is valid only until the next requests() or handshakes()
// call and while this object lives.
simdjson::dom::element BackendSim::requests() {
  auto a = PlainHttp("GET", "http://127.0.0.1:" + std::to_string(controlPort_) + "/requests");
  return parser_.parse(a.body);
}

int BackendSim::handshakes() {
  auto a = PlainHttp("GET", "http://127.0.0.1:" + std::to_string(controlPort_) + "/stats");
  return JsonInt(parser_, a.body, "handshakes");
}

ConnectProxy::ConnectProxy(std::vector<std::string> extraArgs)
    : process_([&] {
        std::vector<std::string> a = {"python3", QV_SOURCE_DIR "/tools/connect_proxy/connect_proxy.py"};
        a.insert(a.end(), extraArgs.begin(), extraArgs.end());
        return a;
      }()) {
  port_ = JsonInt(parser_, process_.firstLine(), "port");
}

simdjson::dom::element ConnectProxy::log() {
  auto a = PlainHttp("GET", "http://127.0.0.1:" + std::to_string(port_) + "/__log");
  return parser_.parse(a.body);
}

int RefusedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 from the zeroed address lets the kernel choose a free port, which getsockname then
  // reads back.
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);  // bound but never listening: the port now refuses
  return ntohs(addr.sin_port);
}

std::string RecordedHeader(simdjson::dom::element request, std::string_view name) {
  for (simdjson::dom::element kv : request["headers"].get_array()) {
    std::string_view k = kv.at(0).get_string();
    // Sizes are compared first because this form of std::equal reads as many characters from name
    // as k has.
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return tolower(a) == tolower(b); }))
      return std::string(std::string_view(kv.at(1).get_string()));
  }
  // A marker rather than an empty string, so a missing header differs from one sent with an empty
  // value.
  return "<absent>";
}

std::vector<std::string> RecordedHeaderNames(simdjson::dom::element request) {
  std::vector<std::string> names;
  for (simdjson::dom::element kv : request["headers"].get_array())
    names.emplace_back(std::string_view(kv.at(0).get_string()));
  return names;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so even a zero limit tests the condition once. With a 25 ms
  // limit and a quick predicate, checks fall near 0, 10, 20 and 30 ms.
  return pred();
}

LogFile::LogFile() {
  char tmpl[] = "/tmp/qv-sender-log-XXXXXX";
  fd_ = mkstemp(tmpl);
  if (fd_ < 0) throw std::runtime_error("mkstemp");
  path_ = tmpl;
}

LogFile::~LogFile() {
  close(fd_);
  unlink(path_.c_str());
}

std::string LogFile::contents() const {
  // Opening by path gives a separate file offset, so reading leaves the position of fd_ alone.
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> LogFile::messages() const {
  // The lazy prefix also removes whatever precedes the first timestamp: "sender: ", a stamp and
  // "retrying" become "retrying". A line without a stamp is kept unchanged.
  static const std::regex stamp(R"(^.*?\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::stringstream ss(contents());
  std::string line;
  while (std::getline(ss, line))
    out.push_back(std::regex_replace(line, stamp, "", std::regex_constants::format_first_only));
  return out;
}

}  // namespace apm::sender::testing
