/*
 * Plays many monitoring daemons that upload to a proxy on this machine and returns a JSON report
 * of what was sent, answered and how fast. ParseOptions fills the options; Run then checks the
 * target, builds and compresses one field per application ahead of time, and hands them to a
 * Simulator. There a single thread loops over a fixed set of curl transfers: Start fills an idle
 * one, curl's multi interface drives it, Finish adds its outcome to the tallies, and it becomes
 * idle again. Setup must succeed before the Simulator runs, and a Simulator is good for one run
 * because its counters are not reset. The options are held by reference and must outlive it.
 */
#include "daemon_sim.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "apm/json/json.h"
#include "apm/multipart/multipart.h"
#include "apm/records/server_metadata.h"
#include "apm/util/codec.h"

namespace daemonsim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kDefaultPath = "/api/performance/multipart";
// What is kept of an answer: enough for the configuration record.
constexpr size_t kMaxAnswer = 64 * 1024;

// ---------------------------------------------------------------------------
// Options

template <class T>
bool ParseNumber(std::string_view text, T& out) {
  // stod throws when there is no number or it is out of range, and stops quietly at trailing text;
  // comparing used with the length rejects "10s". It also accepts "inf" and "nan", which isfinite
  // turns away.
  if constexpr (std::is_floating_point_v<T>) {
    try {
      size_t used = 0;
      out = static_cast<T>(std::stod(std::string(text), &used));
      return used == text.size() && std::isfinite(out);
    } catch (const std::exception&) {
      return false;
    }
  } else {
    // from_chars takes neither leading blanks nor a plus sign, and refuses a minus sign for
    // unsigned types. On failure out may or may not hold a new value, so callers must go by the
    // result.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
  }
}

bool IsLoopbackHost(std::string host) {
  // curl reports an IPv6 host with its brackets, so these come off before the comparison.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  // The host is judged as text, without a name lookup: apart from localhost and ::1 it must be a
  // full dotted IPv4 address whose first byte is 127. The address is in network order, hence ntohl
  // before the shift.
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// "host:port" or "[v6]:port" into its host.
std::string HostOf(const std::string& hostPort) {
  // The brackets stay in the result, and IsLoopbackHost removes them: "[::1]:8443" gives "[::1]",
  // "localhost:8443" gives "localhost". Text without a port comes back whole.
  if (!hostPort.empty() && hostPort.front() == '[') {
    auto end = hostPort.find(']');
    return end == std::string::npos ? hostPort : hostPort.substr(0, end + 1);
  }
  auto colon = hostPort.rfind(':');
  return colon == std::string::npos ? hostPort : hostPort.substr(0, colon);
}

// ---------------------------------------------------------------------------
// Payloads

struct Totals {
  int64_t requests = 0;
  int64_t rtx = 0;
};

// One application's upload field with what its services count.
struct Payload {
  std::string field;  // Base64 of gzip of {"<key>": aggregate}
  Totals totals;
};

// A document {"<key>": aggregate, ...} split after its first key, so that the
// same aggregate can be uploaded under any application's key.
struct Document {
  std::string key;
  std::string tail;  // from the ':' after the first key to the end
  Totals totals;
};

// Yields the sums that the report will claim for an upload of this document. Services that are
// null count as zero, while a missing key or a services member of another type is an error.
std::expected<Totals, std::string> CountServices(const std::string& json, const std::string& key) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.parse(json).get(doc)) return std::unexpected(std::string(simdjson::error_message(err)));
  simdjson::dom::object services;
  Totals t;
  auto svc = doc[key]["services"];
  if (svc.is_null()) return t;
  if (auto err = svc.get(services))
    return std::unexpected("no services object: " + std::string(simdjson::error_message(err)));
  for (auto [name, service] : services) {
    int64_t v = 0;
    // A count that is absent or not an integer is skipped, so v is added only when get has just
    // set it.
    if (service["requests"].get(v) == simdjson::SUCCESS) t.requests += v;
    if (service["rtx"].get(v) == simdjson::SUCCESS) t.rtx += v;
  }
  return t;
}

// Splits the text itself rather than rebuilding it from a parse, so the aggregate keeps its exact
// bytes: {"K":{"services":{}}} gives the key K and the tail :{"services":{}}}.
std::expected<Document, std::string> SplitDocument(std::string json) {
  size_t i = json.find_first_not_of(" \t\r\n");
  if (i == std::string::npos || json[i] != '{') return std::unexpected("the document is not an object");
  i = json.find_first_not_of(" \t\r\n", i + 1);
  if (i == std::string::npos || json[i] != '"') return std::unexpected("the document has no key");
  size_t end = json.find('"', i + 1);
  if (end == std::string::npos) return std::unexpected("unterminated key");
  Document d;
  d.key = json.substr(i + 1, end - i - 1);
  // An escape would break the split: the search above could stop at an escaped quote, and the raw
  // text would differ from the decoded name that CountServices looks up.
  if (d.key.find('\\') != std::string::npos) return std::unexpected("escaped first key");
  // This also parses the whole document, so malformed JSON ends here and does not become a
  // payload.
  auto totals = CountServices(json, d.key);
  if (!totals) return std::unexpected(totals.error());
  d.totals = *totals;
  d.tail = json.substr(end + 1);
  return d;
}

std::expected<std::vector<Document>, std::string> MakeDocuments(const Options& o) {
  std::vector<Document> docs;
  if (!o.payloadFile.empty()) {
    std::ifstream f(o.payloadFile, std::ios::binary);
    if (!f) return std::unexpected("cannot read " + o.payloadFile);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Trailing line ends are removed above, so a field saved as a line of text reaches the decoder
    // without them.
    auto gz = apm::util::Base64Decode(text);
    if (!gz) return std::unexpected(o.payloadFile + ": " + gz.error());
    auto json = apm::util::Gunzip(*gz);
    if (json.error) return std::unexpected(o.payloadFile + ": " + *json.error);
    auto d = SplitDocument(std::move(json.data));
    if (!d) return std::unexpected(o.payloadFile + ": " + d.error());
    // A payload file gives a single document, whatever the number of variants asked for.
    docs.push_back(std::move(*d));
    return docs;
  }
  for (int v = 0; v < o.variants; ++v) {
    apm::bench::UploadShape shape = o.shape;
    // Seed 1 with three variants uses 7919, 7920 and 7921. ParseOptions allows at most 1000
    // variants, so neighbouring seeds do not share generator seeds.
    shape.seed = o.seed * 7919 + static_cast<uint64_t>(v);
    auto d = SplitDocument(apm::bench::GenerateUpload(shape).json);
    if (!d) return std::unexpected("generated document: " + d.error());
    docs.push_back(std::move(*d));
  }
  return docs;
}

// One field per application, compressed on every processor.
std::vector<Payload> MakePayloads(const Options& o, const std::vector<Document>& docs) {
  // Sized in advance so that each thread writes to its own elements without a lock; growing the
  // vector during the work would move them.
  std::vector<Payload> out(static_cast<size_t>(o.apps));
  // hardware_concurrency may return 0, so at least one worker is kept, and no more than there are
  // applications.
  const unsigned workers = std::max(1u, std::min(std::thread::hardware_concurrency(), static_cast<unsigned>(o.apps)));
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::string json;
      // Workers take strides: of 8, worker 2 does applications 2, 10, 18 and so on.
      for (size_t a = w; a < out.size(); a += workers) {
        // Applications take the documents in turn: with 3 documents, application 4 gets document
        // 1.
        const Document& d = docs[a % docs.size()];
        json.clear();
        json += "{\"";
        // The key goes in without escaping, which holds because ApiKey yields letters, digits and
        // underscores only.
        json += ApiKey(o.seed, static_cast<int>(a));
        json += '"';
        json += d.tail;
        apm::util::AppendGzipBase64(out[a].field, json);
        out[a].totals = d.totals;
      }
    });
  }
  // The threads refer to locals of this function, so they must all end before it returns.
  for (auto& t : threads) t.join();
  return out;
}

// ---------------------------------------------------------------------------
// The run

struct Tally {
  int64_t uploads = 0;
  int64_t requests = 0;
  int64_t rtx = 0;
};

// One slot of the allowed concurrency, reused by successive uploads. curl holds its address as
// callback argument and private pointer, so a Transfer must stay where it was created.
struct Transfer {
  CURL* easy = nullptr;
  // curl keeps the pointer and not a copy, so the list lives until the next Start or the
  // destructor.
  curl_slist* headers = nullptr;
  // curl reads the upload straight from this buffer; it must not change while the transfer is in
  // flight.
  std::string body;
  std::string answer;
  int server = -1;
  Clock::time_point started;
};

// Reports the full length even when part is dropped, because a smaller return value makes curl
// abort the transfer. With 65000 bytes held and 1000 arriving, 536 are kept and 1000 reported.
size_t CollectAnswer(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->answer.size() < kMaxAnswer) t->answer.append(data, std::min(len, kMaxAnswer - t->answer.size()));
  return len;
}

// User plus system time of the whole process, all threads included. Only the difference of two
// calls is used, which leaves the preparation out.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Nearest-rank percentile over values that must already be sorted. For 10 values, 0.5 gives rank
// 5, index 4, and 0.99 gives ceil(9.9) = 10, index 9. The clamp keeps the rank valid at both ends.
double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// The "submit_interval" of a configuration answer, or -1.
int SubmitInterval(const std::string& answer) {
  // A text search rather than a parse, so an answer cut at kMaxAnswer still yields its value when
  // the member lies before the cut. v stays -1 unless the number follows the colon directly.
  static constexpr std::string_view kKey = "\"submit_interval\":";
  auto at = answer.find(kKey);
  if (at == std::string::npos) return -1;
  int v = -1;
  const char* p = answer.data() + at + kKey.size();
  std::from_chars(p, answer.data() + answer.size(), v);
  return v;
}

// The result includes the surrounding quotes, so it can be put into the report as a name or a
// value.
std::string Quote(std::string_view s) {
  std::string out;
  apm::json::Writer w(out);
  w.String(s);
  return out;
}

// The upload URL, checked to lead to this machine.
std::expected<std::string, std::string> UploadUrl(const Options& o) {
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, o.url.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::unexpected("not a URL: " + o.url);
  }
  // curl_url_get allocates the string it hands out, so it is copied and freed here. A part the URL
  // lacks becomes an empty string.
  auto part = [&](CURLUPart which) {
    char* v = nullptr;
    curl_url_get(u, which, &v, 0);
    std::string out = v ? v : "";
    curl_free(v);
    return out;
  };
  const std::string host = part(CURLUPART_HOST), path = part(CURLUPART_PATH), scheme = part(CURLUPART_SCHEME);
  // The full URL is read again after this change so that it contains the default path.
  if (path.empty() || path == "/") curl_url_set(u, CURLUPART_PATH, kDefaultPath, 0);
  const std::string url = part(CURLUPART_URL);
  curl_url_cleanup(u);
  if (scheme != "https" && scheme != "http") return std::unexpected("the URL must be https:// or http://");
  // A load tool: it never leaves this machine.
  const std::string target = o.connectTo.empty() ? host : HostOf(o.connectTo);
  // With --connect-to, the address connected to is what counts, so the URL may name any host while
  // the traffic still ends at this machine.
  if (!IsLoopbackHost(target))
    return std::unexpected("uploads go to loopback addresses only (127.0.0.0/8, ::1, localhost), not " + target);
  return url;
}

// All work, curl's callbacks included, happens on the thread that calls Run, so no member needs a
// lock.
class Simulator {
 public:
  Simulator(const Options& o, std::vector<Payload> payloads)
      : o_(o),
        payloads_(std::move(payloads)),
        ok_(static_cast<size_t>(o.apps * o.envs)),
        failed_(static_cast<size_t>(o.apps * o.envs)) {
    for (int a = 0; a < o.apps; ++a) keys_.push_back(ApiKey(o.seed, a));
    for (int e = 0; e < o.envs; ++e) envNames_.push_back(o.envPrefix + std::to_string(e));
    for (int s = 0; s < o.servers; ++s) {
      serverNames_.push_back(fmt::format("{}{:05d}", o.serverPrefix, s));
      std::vector<int> apps;
      // Servers of one group share their applications and differ in environment. With 2
      // environments, 4 applications and 3 per server, servers 4 and 5 form group 2 and both get
      // applications 2, 3 and 0.
      const int group = s / o.envs;
      for (int j = 0; j < o.appsPerServer; ++j) apps.push_back((group * o.appsPerServer + j) % o.apps);
      serverApps_.push_back(std::move(apps));
    }
    userAgent_ = !o.userAgent.empty() ? o.userAgent : "Quorvane Profiler Daemon (cp) " + o.uaVersion;
  }

  // Also cleans up after a Setup that stopped halfway. Handles leave the multi handle before
  // either is destroyed, and the lists go after the handles that point to them.
  ~Simulator() {
    for (auto& t : transfers_) {
      if (t->easy) {
        if (multi_) curl_multi_remove_handle(multi_, t->easy);
        curl_easy_cleanup(t->easy);
      }
      curl_slist_free_all(t->headers);
    }
    if (multi_) curl_multi_cleanup(multi_);
    curl_slist_free_all(connectTo_);
  }

  std::expected<void, std::string> Setup(std::string url) {
    url_ = std::move(url);
    multi_ = curl_multi_init();
    if (o_.http2) {
      // Multiplexing lets several uploads share a connection as HTTP/2 streams.
      curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
      curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(o_.connections));
      // Once a connection carries this many streams the next upload opens
      // another one, so the uploads spread over `connections` connections.
      const long perConnection = (o_.concurrency + o_.connections - 1) / o_.connections;
      curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, perConnection);
    } else {
      curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
      // HTTP/1.1 carries one upload at a time per connection, so there may be as many connections
      // as uploads in flight.
      curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(o_.concurrency));
    }
    // Room in the cache for a connection per transfer, so that finished ones can stay open for
    // reuse instead of being closed for lack of space.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(o_.concurrency));
    // The empty host and port in front match whatever the URL names. Only the connection is
    // redirected; the Host header and the certificate check keep the URL's name.
    if (!o_.connectTo.empty()) connectTo_ = curl_slist_append(nullptr, ("::" + o_.connectTo).c_str());

    for (int i = 0; i < o_.concurrency; ++i) {
      auto t = std::make_unique<Transfer>();
      t->easy = curl_easy_init();
      if (!t->easy) return std::unexpected("curl_easy_init failed");
      CURL* e = t->easy;
      curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      // Ignores proxy settings from the environment, which could otherwise carry the uploads off
      // this machine after the loopback check.
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o_.timeout * 1000));
      // Connecting gets 10 s at most, even under a longer upload timeout: a timeout of 30 gives
      // 10000 ms, one of 2 gives 2000 ms.
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(o_.timeout, 10.0) * 1000));
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, o_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
      // Makes an upload wait for a connection being set up, to see whether it can join it as a
      // stream, instead of opening another one at once.
      if (o_.http2) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
      if (o_.insecure) {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      }
      if (!o_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o_.caFile.c_str());
      if (connectTo_) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_);
      // One option refuses an existing connection and the other closes it after use; together they
      // give each upload its own handshake.
      if (o_.freshConnections) {
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      }
      if (!o_.noUserAgent) curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent_.c_str());
      // Only connections idle for under 5 s are reused, well inside the
      // proxy's 10 s idle limit: near that limit the proxy may close one just
      // as an upload starts on it, and the upload fails.
      curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 5L);
      // A whole field per write: fewer trips through the loop per upload.
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, CollectAnswer);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
      // The same pointer a second time: Run uses it to find the Transfer of a finished handle.
      curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
      // The plain pointer stays valid when transfers_ grows, because the vector moves its
      // unique_ptrs and not the Transfers they own.
      idle_.push_back(t.get());
      transfers_.push_back(std::move(t));
    }
    return {};
  }

  std::string Run() {
    // A given rate wins; otherwise 120 servers at an interval of 60 s make 2 uploads per second.
    // Zero means no schedule: a free transfer is started at once.
    const double rate = o_.rate > 0 ? o_.rate : o_.interval > 0 ? o_.servers / o_.interval : 0;
    const int64_t maxUploads = o_.uploads > 0 ? o_.uploads : INT64_MAX;
    const double cpu0 = CpuSeconds();
    t0_ = Clock::now();
    // Limits when uploads may start; those in flight at that moment are still waited for.
    const auto tEnd = t0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.duration));
    auto nextProgress = t0_ + std::chrono::seconds(1);
    // Counted from the start of the run instead of from the previous upload, so delays and
    // rounding do not add up. At 4 per second, upload 10 is due after 2.5 s.
    auto due = [&](int64_t k) {
      return t0_ +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(k) / rate));
    };
    for (;;) {
      auto now = Clock::now();
      // When all transfers were busy past the due times, the overdue uploads start here one after
      // another as slots come free, each with its delay recorded as lag.
      while (!idle_.empty() && started_ < maxUploads && now < tEnd) {
        const auto when = rate > 0 ? due(started_) : now;
        if (when > now) break;
        Start(idle_.back(), started_, now - when);
        idle_.pop_back();
        ++started_;
      }
      int running = 0;
      // Does what can be done without blocking; the waiting happens in curl_multi_poll at the end
      // of the loop.
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
        // Read before the handle is removed, because removing it invalidates the message m points
        // to.
        const CURLcode rc = m->data.result;
        // A handle has to leave the multi handle before Start can set it up and add it again.
        curl_multi_remove_handle(multi_, m->easy_handle);
        Finish(t, rc);
        idle_.push_back(t);
      }
      now = Clock::now();
      if (o_.progress && now >= nextProgress) {
        std::fprintf(stderr, "daemon_sim: %.0f s: %lld started, %lld answered 200, %lld failed, %zu in flight\n",
                     std::chrono::duration<double>(now - t0_).count(), static_cast<long long>(started_),
                     static_cast<long long>(okCount_), static_cast<long long>(failedCount_),
                     transfers_.size() - idle_.size());
        nextProgress += std::chrono::seconds(1);
      }
      const bool more = started_ < maxUploads && now < tEnd;
      // Ends once nothing more may start and every transfer is back in the idle list, so no upload
      // goes missing from the tallies.
      if (!more && idle_.size() == transfers_.size()) break;
      // The cap of 100 ms keeps the end time and the progress line from waiting on a quiet
      // network.
      int waitMs = 100;
      if (more && !idle_.empty()) {
        if (rate <= 0) continue;
        auto until = std::chrono::duration<double, std::milli>(due(started_) - now).count();
        // Rounded up so that the loop does not wake just before the due time and spin: 2.3 ms
        // becomes 3. An upload already due gives 0 and goes straight back to the start.
        waitMs = static_cast<int>(std::clamp(std::ceil(until), 0.0, 100.0));
        if (waitMs == 0) continue;
      }
      curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    }
    // Measured to the last finished upload and not to the loop's exit, so the final wait does not
    // lower the rate.
    const double elapsed = std::chrono::duration<double>(lastDone_ - t0_).count();
    return Report(elapsed, CpuSeconds() - cpu0, rate);
  }

  // This and payloadBytes are set from outside before Run, and serve the report alone.
  double prepareSeconds = 0;
  size_t payloadBytes = 0;

 private:
  void Start(Transfer* t, int64_t k, Clock::duration lag) {
    // Servers take turns by upload number: with 3 servers and 2 environments, upload 7 comes from
    // server 1 in environment 1.
    const int server = static_cast<int>(k % o_.servers);
    t->server = server;
    const int env = server % o_.envs;
    apm::records::AggregatedMeasurementsMap m;
    m.LastRevision = 1;
    m.Apps.emplace();
    m.Server = serverNames_[server];
    m.ServerType = 1;
    m.Time =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    m.Variables = std::map<std::string, std::string>{{"php", "8.2.12"}, {"region", "sim"}};
    m.Environment = envNames_[env];
    m.DebugInfo.StartupTime = m.Time - 3600;
    // Derived from server and seed alone, so a server shows the same machine id in each of its
    // uploads.
    m.DebugInfo.MachineId = fmt::format("{:032x}", static_cast<unsigned>(server) + o_.seed * 1000003);
    m.DebugInfo.HostType = "vm";
    for (int a : serverApps_[server]) {
      m.Apps->push_back(keys_[a]);
      // Claims the sum over the fields sent along, so the metadata agrees with the payloads.
      m.Requests += payloads_[a].totals.requests;
    }
    m.DebugInfo.Measurements = static_cast<uint32_t>(m.Requests);
    m.DebugInfo.HasSeenSocketTraffic = 1;
    std::string metadata = *apm::json::Encode(m);

    // The form as apm::multipart::MultipartWriter writes it (the names need no escaping),
    // but into the transfer's own buffer: it keeps its capacity from upload to
    // upload, so a body costs one copy and no fresh pages.
    const std::string boundary = apm::multipart::RandomBoundary();
    // The line break before a boundary belongs to the delimiter and not to the value. An empty
    // body marks the first part, which has none, so the body must be cleared before the first
    // call.
    auto part = [&](std::string_view name, std::string_view value) {
      t->body += t->body.empty() ? "--" : "\r\n--";
      t->body += boundary;
      t->body += "\r\nContent-Disposition: form-data; name=\"";
      t->body += name;
      t->body += "\"\r\n\r\n";
      t->body += value;
    };
    // An estimate with a margin per part, to avoid regrowing the buffer while the parts are
    // appended.
    size_t size = metadata.size() + 256;
    for (int a : serverApps_[server]) size += payloads_[a].field.size() + keys_[a].size() + 128;
    t->body.clear();
    t->body.reserve(size);
    part("metadata", metadata);
    for (int a : serverApps_[server]) part(keys_[a], payloads_[a].field);
    t->body += "\r\n--";
    t->body += boundary;
    t->body += "--\r\n";
    t->answer.clear();
    // The handle is outside the multi handle here, so the old list can go; the new one is set
    // below before the handle runs again.
    curl_slist_free_all(t->headers);
    // No "Expect: 100-continue": daemons send their body at once.
    t->headers = curl_slist_append(nullptr, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str());
    t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(t->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    // curl takes the pointer without copying, so this must come after the last append, which could
    // still move the buffer.
    curl_easy_setopt(t->easy, CURLOPT_POSTFIELDS, t->body.data());
    bodyBytes_ += t->body.size();
    lagMs_.push_back(std::chrono::duration<double, std::milli>(lag).count());
    // Taken after the body is built, so latency covers the transfer and not its preparation.
    t->started = Clock::now();
    curl_multi_add_handle(multi_, t->easy);
  }

  void Finish(Transfer* t, CURLcode rc) {
    const auto now = Clock::now();
    lastDone_ = now;
    long status = 0;
    long version = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
    const bool ok = rc == CURLE_OK && status == 200;
    // A transfer without a complete answer is counted by curl's error text and has no latency. Any
    // complete answer has one, whatever its status, so the percentiles include refusals.
    if (rc != CURLE_OK) {
      ++errors_[curl_easy_strerror(rc)];
    } else {
      ++statuses_[status];
      latencyMs_.push_back(std::chrono::duration<double, std::milli>(now - t->started).count());
      ++versions_[version == CURL_HTTP_VERSION_2_0 ? "2" : version == CURL_HTTP_VERSION_1_1 ? "1.1" : "1.0"];
      if (ok) ++submitIntervals_[SubmitInterval(t->answer)];
    }
    (ok ? okCount_ : failedCount_)++;
    const int env = t->server % o_.envs;
    auto& tallies = ok ? ok_ : failed_;
    // One body carries a field for each application of the server, so each gets the upload
    // counted. The tables are laid out by application, then environment: with 4 environments,
    // application 3 in environment 2 is element 14.
    for (int a : serverApps_[t->server]) {
      Tally& x = tallies[static_cast<size_t>(a * o_.envs + env)];
      ++x.uploads;
      x.requests += payloads_[a].totals.requests;
      x.rtx += payloads_[a].totals.rtx;
    }
  }

  std::string SumsJson(const std::vector<Tally>& tallies) const {
    std::string out = "{";
    bool firstKey = true;
    for (int a = 0; a < o_.apps; ++a) {
      bool firstEnv = true;
      for (int e = 0; e < o_.envs; ++e) {
        const Tally& x = tallies[static_cast<size_t>(a * o_.envs + e)];
        // Combinations without uploads are left out. The application's object is opened at its
        // first used environment, so an application without any does not appear.
        if (x.uploads == 0) continue;
        if (firstEnv) {
          out += fmt::format("{}{}:{{", firstKey ? "" : ",", Quote(keys_[a]));
          firstKey = false;
        }
        out += fmt::format("{}{}:{{\"uploads\":{},\"requests\":{},\"rtx\":{}}}", firstEnv ? "" : ",",
                           Quote(envNames_[e]), x.uploads, x.requests, x.rtx);
        firstEnv = false;
      }
      if (!firstEnv) out += "}";
    }
    return out + "}";
  }

  // JSON member names must be strings, so numeric keys are quoted too: five answers with status
  // 200 give {"200":5}. The maps deliver their keys in sorted order.
  template <class M>
  static std::string CountsJson(const M& counts) {
    std::string out = "{";
    for (const auto& [k, v] : counts) {
      if (out.size() > 1) out += ",";
      out += fmt::format("{}:{}", Quote(fmt::format("{}", k)), v);
    }
    return out + "}";
  }

  std::string Report(double elapsed, double cpu, double rate) {
    // Percentile needs sorted input, and back() is the maximum only after this.
    std::sort(latencyMs_.begin(), latencyMs_.end());
    std::sort(lagMs_.begin(), lagMs_.end());
    // Includes failed uploads, so uploads_per_s is the rate of everything that finished.
    const int64_t answered = okCount_ + failedCount_;
    std::string out = "{";
    out += "\"sent\":" + SumsJson(ok_);
    out += ",\"failed\":" + SumsJson(failed_);
    out += fmt::format(",\"uploads\":{{\"started\":{},\"ok\":{},\"failed\":{}}}", started_, okCount_, failedCount_);
    out += ",\"status\":" + CountsJson(statuses_);
    out += ",\"errors\":" + CountsJson(errors_);
    out += ",\"http_versions\":" + CountsJson(versions_);
    out += ",\"submit_interval\":" + CountsJson(submitIntervals_);
    out += fmt::format(",\"latency_ms\":{{\"p50\":{:.3f},\"p90\":{:.3f},\"p99\":{:.3f},\"max\":{:.3f}}}",
                       Percentile(latencyMs_, 0.5), Percentile(latencyMs_, 0.9), Percentile(latencyMs_, 0.99),
                       latencyMs_.empty() ? 0.0 : latencyMs_.back());
    out += fmt::format(",\"lag_ms\":{{\"p99\":{:.3f},\"max\":{:.3f}}}", Percentile(lagMs_, 0.99),
                       lagMs_.empty() ? 0.0 : lagMs_.back());
    out += fmt::format(",\"elapsed_s\":{:.3f},\"uploads_per_s\":{:.1f}", elapsed,
                       elapsed > 0 ? static_cast<double>(answered) / elapsed : 0.0);
    // Percent of one processor, so it can pass 100: 3 s of CPU time in a run of 2 s gives 150.
    out += fmt::format(",\"cpu_s\":{:.3f},\"cpu_percent\":{:.1f},\"prepare_s\":{:.3f}", cpu,
                       elapsed > 0 ? 100 * cpu / elapsed : 0.0, prepareSeconds);
    out += fmt::format(",\"body_bytes\":{{\"total\":{},\"mean\":{}}}", bodyBytes_,
                       started_ ? bodyBytes_ / static_cast<uint64_t>(started_) : 0);
    // Shows the values in effect, not the ones typed: the rate may come from --interval, and under
    // HTTP/1.1 the connections equal the concurrency.
    out += fmt::format(
        ",\"config\":{{\"url\":{},\"http\":{},\"servers\":{},\"apps\":{},\"envs\":{},\"apps_per_server\":{},"
        "\"rate\":{},\"concurrency\":{},\"connections\":{},\"fresh_connections\":{},\"payload_bytes\":{},"
        "\"user_agent\":{}}}",
        Quote(url_), Quote(o_.http2 ? "2" : "1.1"), o_.servers, o_.apps, o_.envs, o_.appsPerServer, rate,
        o_.concurrency, o_.http2 ? o_.connections : o_.concurrency, o_.freshConnections, payloadBytes,
        o_.noUserAgent ? "null" : Quote(userAgent_));
    return out + "}";
  }

  const Options& o_;
  std::vector<Payload> payloads_;
  std::vector<std::string> keys_, envNames_, serverNames_;
  std::vector<std::vector<int>> serverApps_;
  std::string userAgent_;
  std::string url_;
  CURLM* multi_ = nullptr;
  curl_slist* connectTo_ = nullptr;
  std::vector<std::unique_ptr<Transfer>> transfers_;
  // The transfers not in flight; the difference in size to transfers_ is the number of uploads
  // under way.
  std::vector<Transfer*> idle_;
  Clock::time_point t0_, lastDone_;
  int64_t started_ = 0, okCount_ = 0, failedCount_ = 0;
  uint64_t bodyBytes_ = 0;
  std::vector<Tally> ok_, failed_;
  // Lag has one value per started upload, latency one per answered upload, so their lengths can
  // differ.
  std::vector<double> latencyMs_, lagMs_;
  std::map<long, int64_t> statuses_;
  std::map<std::string, int64_t> errors_, versions_;
  std::map<int, int64_t> submitIntervals_;
};

}  // namespace

// Gives the same key for the same arguments throughout a run, which matters because payloads and
// tallies each ask for it separately. Only the low 16 bits of the seed take part, so seeds 1 and
// 65537 share their keys.
std::string ApiKey(uint64_t seed, int app) {
  // "zq_" + type + 22 letters and digits + 6 hexadecimal digits: the
  // prefixed form, so that the proxy's logs anonymise it like a real key.
  const std::string random = fmt::format("s{:04x}a{:016d}", seed & 0xffff, app);
  // The low 24 bits fill exactly six hexadecimal digits. For seed 1 and application 7 the hashed
  // text is s0001a0000000000000007, 22 characters long.
  const uint64_t check = std::hash<std::string>{}(random)&0xffffff;
  return fmt::format("zq_A{}{:06x}", random, check);
}

// Limits and defaults are written here by hand, so a change to an option has to be repeated in
// this text.
std::string Usage() {
  return R"(usage: daemon_sim --url https://127.0.0.1:PORT [options]

Simulates many monitoring daemons uploading their measurements to a proxy over
HTTPS, then prints one JSON report on standard output. Uploads go to loopback
addresses only. Every run is bounded by --duration (and --uploads).

Target:
  --url URL              the proxy; no path means /api/performance/multipart
  --connect-to HOST:PORT connect there whatever host the URL names (loopback)
  --insecure             accept any certificate (self-signed proxies)
  --cacert FILE          trust the certificates in FILE
  --http2 | --http1.1    protocol (default --http2: ALPN h2, streams multiplexed)
  --connections N        HTTP/2 connections the uploads spread over (default 1);
                         with --http1.1 every upload in flight has its own
  --fresh-connections    a new TLS connection for every upload
  --timeout S            seconds per upload (default 30)

Daemons:
  --servers N            servers, each one daemon (default 1); server s is in
                         environment s % envs
  --apps N               applications (default 1)
  --envs N               environments (default 1)
  --apps-per-server K    applications each server uploads for (default 1);
                         servers of one environment take the applications in turn
  --ua-version V         daemon version in "Quorvane Profiler Daemon (cp) V"
                         (default 1.20.0)
  --user-agent TEXT      the whole User-Agent instead; --no-user-agent sends none
  --server-prefix TEXT   server names are TEXT00000, TEXT00001... (default sim-server-)
  --env-prefix TEXT      environment names are TEXT0, TEXT1... (default env)
  --seed N               API keys and documents (default 1)

Load:
  --rate R               uploads per second over all servers, servers in turn
  --interval S           or: seconds between two uploads of one server
                         (neither: as fast as --concurrency allows)
  --duration S           seconds during which uploads start (default 10)
  --uploads N            stop after N uploads
  --concurrency N        uploads in flight at most (default 16)
  --progress             a line per second on standard error

Payload (the benchmark's upload generator; one field per application):
  --services N --operations N --histogram-entries N --downstream N
  --errors N --trace-frames N --deprecations N --variables N
  --reordered F --unknown-members F --histogram-spread F --zero-gaps
  --histogram-encoding run-length|dense|sparse|mixed
                         layouts of other writers (shares of records, default none)
  --varied               all of these at once, as the decode benchmark's varied payload
  --variants N           distinct documents the applications take turns on (default 1)
  --payload-file FILE    an upload field (Base64 of gzip of {"key": aggregate})
                         re-keyed for every application, instead of generated ones

Report: {"sent": {KEY: {ENV: {"uploads", "requests", "rtx"}}}, "failed": {...},
  "uploads": {"started", "ok", "failed"}, "status": {CODE: n}, "errors": {TEXT: n},
  "http_versions", "submit_interval": {VALUE: n}, "latency_ms": {"p50", "p90",
  "p99", "max"}, "lag_ms", "elapsed_s", "uploads_per_s", "cpu_s", "cpu_percent",
  "prepare_s", "body_bytes", "config"}.
"sent" counts uploads answered 200; "requests" and "rtx" are the sums of the
services' "requests" and "rtx" in the fields uploaded for KEY from servers of
ENV. Uploads answered otherwise, or not at all, are under "failed" (one that
timed out may still have been taken by the proxy). "lag_ms" is how late uploads
started against the --rate schedule; "cpu_percent" is the simulator's own CPU
time over the run, in percent of one processor.
)";
}

std::expected<Options, std::string> ParseOptions(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inlineValue;
    // Splits at the first equals sign, so --user-agent=a=b keeps a=b as its value.
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Advances i past the value it takes, so it may be called once per option. The next argument
    // is taken as it is, even if it looks like an option.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return std::unexpected(name + " needs a value");
      return args[++i];
    };
    auto number = [&](auto& out, double lo, double hi) -> std::expected<void, std::string> {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // Both limits are allowed values. The number is already stored when the range check fails,
      // but the options are then dropped with the error.
      if (!ParseNumber(*v, out) || static_cast<double>(out) < lo || static_cast<double>(out) > hi)
        return std::unexpected(fmt::format("{}: {} is not a number from {} to {}", name, *v, lo, hi));
      return {};
    };
    auto text = [&](std::string& out) -> std::expected<void, std::string> {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      out = *v;
      return {};
    };
    auto flag = [&](bool& out, bool v) -> std::expected<void, std::string> {
      if (inlineValue) return std::unexpected(name + " takes no value");
      out = v;
      return {};
    };
    constexpr double kMaxCount = 1e7;
    std::expected<void, std::string> r;
    // Help leaves through the error path as the text "help", which the caller has to tell apart
    // from a real error.
    if (name == "-h" || name == "--help")
      return std::unexpected("help");
    else if (name == "--url")
      r = text(o.url);
    else if (name == "--connect-to")
      r = text(o.connectTo);
    else if (name == "--cacert")
      r = text(o.caFile);
    else if (name == "--insecure" || name == "-k")
      r = flag(o.insecure, true);
    else if (name == "--http2")
      r = flag(o.http2, true);
    else if (name == "--http1.1")
      r = flag(o.http2, false);
    else if (name == "--connections")
      r = number(o.connections, 1, 1000);
    else if (name == "--fresh-connections")
      r = flag(o.freshConnections, true);
    else if (name == "--timeout")
      r = number(o.timeout, 0.001, 3600);
    else if (name == "--servers")
      r = number(o.servers, 1, kMaxCount);
    else if (name == "--apps")
      r = number(o.apps, 1, 100000);
    else if (name == "--envs")
      r = number(o.envs, 1, 100000);
    else if (name == "--apps-per-server")
      r = number(o.appsPerServer, 1, 1000);
    else if (name == "--ua-version")
      r = text(o.uaVersion);
    else if (name == "--user-agent")
      r = text(o.userAgent);
    else if (name == "--no-user-agent")
      r = flag(o.noUserAgent, true);
    else if (name == "--server-prefix")
      r = text(o.serverPrefix);
    else if (name == "--env-prefix")
      r = text(o.envPrefix);
    else if (name == "--seed")
      r = number(o.seed, 0, 1e15);
    else if (name == "--rate")
      r = number(o.rate, 0, 1e6);
    else if (name == "--interval")
      r = number(o.interval, 0, 86400);
    else if (name == "--duration")
      r = number(o.duration, 0.001, 7 * 86400);
    else if (name == "--uploads")
      r = number(o.uploads, 1, 1e12);
    else if (name == "--concurrency")
      r = number(o.concurrency, 1, 10000);
    else if (name == "--progress")
      r = flag(o.progress, true);
    else if (name == "--services")
      r = number(o.shape.services, 1, 1000);
    else if (name == "--operations")
      r = number(o.shape.operations, 0, 1e6);
    else if (name == "--histogram-entries")
      r = number(o.shape.histogramEntries, 0, 10000);
    else if (name == "--downstream")
      r = number(o.shape.downstreamPerOperation, 0, 1000);
    else if (name == "--errors")
      r = number(o.shape.errors, 0, 1e6);
    else if (name == "--trace-frames")
      r = number(o.shape.traceFrames, 0, 10000);
    else if (name == "--deprecations")
      r = number(o.shape.deprecations, 0, 1e6);
    else if (name == "--variables")
      r = number(o.shape.variables, 0, 1e6);
    else if (name == "--reordered")
      r = number(o.shape.reorderedRecords, 0, 1);
    else if (name == "--unknown-members")
      r = number(o.shape.unknownMembers, 0, 1);
    else if (name == "--histogram-spread")
      r = number(o.shape.histogramSpread, 0.01, 10);
    else if (name == "--zero-gaps")
      r = flag(o.shape.zeroGaps, true);
    else if (name == "--histogram-encoding") {
      std::string v;
      r = text(v);
      using E = apm::bench::HistogramEncoding;
      const std::map<std::string, E> encodings = {
          {"run-length", E::kRunLength}, {"dense", E::kDense}, {"sparse", E::kSparse}, {"mixed", E::kMixed}};
      // An unknown name turns r into an error first, so at() below runs only for names the map
      // holds.
      if (r && !encodings.contains(v)) r = std::unexpected("--histogram-encoding: run-length, dense, sparse or mixed");
      if (r) o.shape.histogramEncoding = encodings.at(v);
    } else if (name == "--varied") {
      // Every variation of the generator at once; sizes stay, later options win.
      bool varied = false;
      // The bool is thrown away; the call is there to refuse --varied=something.
      r = flag(varied, true);
      const apm::bench::UploadShape v = apm::bench::VariedShape(o.shape.seed);
      o.shape.reorderedRecords = v.reorderedRecords;
      o.shape.unknownMembers = v.unknownMembers;
      o.shape.histogramEncoding = v.histogramEncoding;
      o.shape.histogramSpread = v.histogramSpread;
      o.shape.zeroGaps = v.zeroGaps;
    } else if (name == "--variants")
      r = number(o.variants, 1, 1000);
    else if (name == "--payload-file")
      r = text(o.payloadFile);
    else
      return std::unexpected("unknown option " + name);
    if (!r) return std::unexpected(r.error());
  }
  // Checks that involve several options wait until all are read, since they may come in any order.
  if (o.url.empty()) return std::unexpected("--url is required");
  if (o.rate > 0 && o.interval > 0) return std::unexpected("--rate and --interval exclude each other");
  // Keeps the applications of one server distinct; otherwise the round in the Simulator's
  // constructor would put the same key into one form twice.
  if (o.appsPerServer > o.apps) return std::unexpected("--apps-per-server cannot exceed --apps");
  // Lowered without an error, as connections beyond the number of uploads in flight would find no
  // upload to carry.
  if (o.connections > o.concurrency) o.connections = o.concurrency;
  return o;
}

std::expected<std::string, std::string> Run(const Options& options) {
  const auto t0 = Clock::now();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Checked before the payloads are made, so a bad target fails without the costly compression.
  auto url = UploadUrl(options);
  if (!url) return std::unexpected(url.error());
  auto docs = MakeDocuments(options);
  if (!docs) return std::unexpected(docs.error());
  std::vector<Payload> payloads = MakePayloads(options, *docs);
  size_t bytes = 0;
  for (const auto& p : payloads) bytes += p.field.size();
  std::string report;
  {
    // The payloads are moved away here, which is why their bytes were added up before. The
    // enclosing block destroys the Simulator and its handles ahead of curl_global_cleanup.
    Simulator sim(options, std::move(payloads));
    sim.prepareSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The mean compressed field size per application, rounded down.
    sim.payloadBytes = options.apps ? bytes / static_cast<size_t>(options.apps) : 0;
    if (auto ok = sim.Setup(*url); !ok) return std::unexpected(ok.error());
    report = sim.Run();
  }
  curl_global_cleanup();
  return report;
}

}  // namespace daemonsim
