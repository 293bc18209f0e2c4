// The trace path end to end: the built proxy on a loopback port, daemons
// played by libcurl, and the backend simulator; pass-through and resampling.
#include <chrono>
#include <map>
#include <set>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "apm/multipart/multipart.h"
#include "apm/sender/harness.h"
#include "apm/util/codec.h"
#include "short_tick_proxy.h"

namespace {

using namespace std::chrono_literals;
using apm::sender::testing::BackendSim;
using apm::sender::testing::RecordedHeader;
using apm::sender::testing::WaitFor;

// Post sends this User-Agent unless told otherwise. The pass-through test expects it to reach the
// backend unchanged, and expects a 400 for the same string with version 1.2.0.
constexpr const char* kDaemon = "Quorvane Profiler Daemon (cp) 1.8.0";

// A status of 0 means the transfer itself failed, since Post reads the response code only after
// CURLE_OK. Comparing with 200 or 400 therefore also catches a refused connection or a timeout.
struct Answer {
  long status = 0;
  std::string body;
};

// libcurl may deliver one body in several calls, so each call appends. Returning anything other
// than size * n would make libcurl abort the transfer.
size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Each call uses its own curl handle, so no connection is reused between posts. Entries of `extra`
// are whole "Name: value" lines.
Answer Post(uint16_t port, const std::string& path, const std::string& contentType, const std::string& body, bool http2,
            const std::string& userAgent = kDaemon, const std::vector<std::string>& extra = {}) {
  Answer a;
  CURL* c = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
  // curl_slist_append copies its string, so temporaries will do here, but the list itself has to
  // live until the transfer has ended.
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
  for (const auto& h : extra) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // CURL_HTTP_VERSION_2TLS offers HTTP/2 during the TLS handshake and does not force it.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
  // libcurl keeps only this pointer, so `body` must outlive curl_easy_perform. The explicit size
  // on the next line stops libcurl from measuring the body with strlen, which would end at a zero
  // byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return a;
}

// A multipart trace upload: metadata listing the applications with their
// counts, and one part per application of Base64 gzip JSON traces.
struct Upload {
  // The content type names the boundary that separates the parts of this body, so the two must be
  // sent together.
  std::string contentType, body;
};
// `nextUid` runs on across calls, which keeps uids distinct between uploads and leaves it equal to
// the number of traces built. Starting at 0, {{"k1", 3}, {"k2", 2}} gives u0 to u2 to k1 and u3
// and u4 to k2, and leaves 5.
Upload TraceUpload(const std::string& env, const std::string& server,
                   const std::vector<std::pair<std::string, int>>& apps, int& nextUid) {
  std::string md = R"({"apps":[)";
  apm::multipart::MultipartWriter mw;
  std::vector<std::pair<std::string, std::string>> parts;
  for (const auto& [key, n] : apps) {
    // Only the first entry finds '[' at the end of the metadata; later ones find '}' and put a
    // comma in front.
    md += (md.back() == '[' ? "" : ",") + std::string(R"({"apiKey":")") + key + R"(","traces":)" + std::to_string(n) +
          "}";
    std::string json = "[";
    for (int i = 0; i < n; ++i)
      json += std::string(i ? "," : "") + R"({"uid":"u)" + std::to_string(nextUid++) + R"(","apiKey":")" + key +
              R"(","op":"GET /","server":")" + server + R"(","env":")" + env +
              R"(","wt":1200,"spans":[{"n":"sql","b":[1],"e":[2],"a":{"sql":"SELECT 1"},"i":1,"t":"x"}]})";
    parts.emplace_back(key, apm::util::Base64Encode(apm::util::GzipCompress(json + "]")));
  }
  md += R"(],"env":")" + env + R"(","server":")" + server + R"("})";
  // The metadata goes ahead of the trace parts, and it is complete only after the loop over all
  // applications, which is why the parts were set aside.
  mw.CreateFormField("metadata");
  mw.Write(md);
  for (const auto& [k, v] : parts) {
    mw.CreateFormField(k);
    mw.Write(v);
  }
  mw.Close();
  // Braced initializers are evaluated left to right, so the content type is read before Take is
  // called.
  return {mw.FormDataContentType(), mw.Take()};
}

// The path must match exactly, so "/api/profile/create" does not pick up the multipart uploads. A
// simdjson element only points into its parser's document, so the tests finish with one result
// before asking for the next.
std::vector<simdjson::dom::element> RequestsTo(BackendSim& sim, std::string_view path) {
  std::vector<simdjson::dom::element> out;
  for (auto request : sim.requests().get_array())
    if (std::string_view(request["path"].get_string()) == path) out.push_back(request);
  return out;
}

// Until the proxy listens, Post returns status 0 and the wait goes on. The probe's agent "x" has
// to be refused with 400 and not relayed, or the probes would upset the count of single traces
// below.
bool WaitServing(uint16_t port) {
  return WaitFor([&] { return Post(port, "/api/profile/create", "application/json", "{}", true, "x").status == 400; },
                 15s);
}

TEST(TracesE2E, PassThroughRelaysUploadsAndSingleTracesOverBothProtocols) {
  BackendSim sim;
  // A recognisable body lets the checks below see that the backend's own answer came back through
  // the proxy.
  sim.setDefault(R"({"status":200,"body":"{\"accepted\":true}"})");
  e2e::ShortTickProxy proxy(sim.url(), 60s, "e2e-proxy");
  ASSERT_TRUE(WaitServing(proxy.port())) << proxy.LogTail();
  int uid = 0;
  for (bool http2 : {true, false}) {
    Upload up = TraceUpload("prod", "web-1", {{"k1", 3}, {"k2", 2}}, uid);
    Answer a = Post(proxy.port(), "/api/profile/create/multipart", up.contentType, up.body, http2);
    EXPECT_EQ(a.status, 200) << proxy.LogTail();
    EXPECT_EQ(a.body, "{\"accepted\":true}");
    a = Post(proxy.port(), "/api/profile/create", "application/json", R"({"uid":"single"})", http2, kDaemon,
             {"X-Profiler-Key: k1", "X-Profiler-Op: GET /x"});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"accepted\":true}");
  }
  // Daemons too old to profile reach nothing.
  Upload up = TraceUpload("prod", "web-1", {{"k1", 1}}, uid);
  // Had this upload been relayed, the backend would hold three multipart requests and not the two
  // asserted below.
  Answer old = Post(proxy.port(), "/api/profile/create/multipart", up.contentType, up.body, true,
                    "Quorvane Profiler Daemon (cp) 1.2.0");
  EXPECT_EQ(old.status, 400);

  auto uploads = RequestsTo(sim, "/api/profile/create/multipart");
  ASSERT_EQ(uploads.size(), 2u);
  for (auto u : uploads) {
    std::set<std::string> names;
    for (auto f : u["multipart"].get_array()) names.emplace(std::string_view(f["name"]));
    EXPECT_EQ(names, (std::set<std::string>{"metadata", "k1", "k2"}));
    EXPECT_EQ(RecordedHeader(u, "User-Agent"), kDaemon);
  }
  auto singles = RequestsTo(sim, "/api/profile/create");
  ASSERT_EQ(singles.size(), 2u);
  EXPECT_EQ(std::string_view(singles[0]["body"]), R"({"uid":"single"})");
  EXPECT_EQ(RecordedHeader(singles[0], "X-Profiler-Key"), "k1");
  // Post was given no X-Profiler-Env, so the relay must not have made one up.
  EXPECT_EQ(RecordedHeader(singles[0], "X-Profiler-Env"), "");
  const std::string log = proxy.Log();
  EXPECT_NE(log.find("incoming-traces applications="), std::string::npos) << log;
  EXPECT_NE(log.find("traces=5 environment=prod server=web-1"), std::string::npos) << log;
}

// Every trace uploaded in one minute leaves in batches of at most 25, each
// with at most one part and one "apps" entry per application, and the
// monitoring submission of the minute is made as well.
TEST(TracesE2E, ResampledTracesAreBatchedWithTheMinuteAndNoneIsLost) {
  BackendSim sim;
  e2e::ShortTickProxy proxy(sim.url(), 1500ms, "e2e-proxy", {"-resample-traces"});
  ASSERT_TRUE(WaitServing(proxy.port())) << proxy.LogTail();
  int uid = 0;
  std::map<std::string, int> sent;  // key to traces uploaded
  // Even rounds use web-0 over HTTP/2, odd ones web-1 over HTTP/1.1. Together they send 4 * 7 = 28
  // traces for k1 and 4 * 13 = 52 for k2.
  for (int i = 0; i < 4; ++i) {
    Upload up = TraceUpload("prod", "web-" + std::to_string(i % 2), {{"k1", 7}, {"k2", 13}}, uid);
    Answer a = Post(proxy.port(), "/api/profile/create/multipart", up.contentType, up.body, i % 2 == 0);
    ASSERT_EQ(a.status, 200) << proxy.LogTail();
    EXPECT_EQ(a.body, "{\"ok\":true}");
    sent["k1"] += 7;
    sent["k2"] += 13;
  }
  // Thirty traces of one application exceed the limit of 25, so they need at least two batches.
  // The key k1 is reused to show that environments are kept apart.
  Upload staging = TraceUpload("staging", "web-9", {{"k1", 30}}, uid);
  ASSERT_EQ(Post(proxy.port(), "/api/profile/create/multipart", staging.contentType, staging.body, true).status, 200);
  // A listed key without a part and a part of an unlisted key make no task.
  {
    apm::multipart::MultipartWriter mw;
    mw.CreateFormField("metadata");
    // The null entry must be passed over as well, without failing the upload.
    mw.Write(R"({"apps":[{"apiKey":"missing","traces":1},null],"env":"prod","server":"web-1"})");
    mw.CreateFormField("stray");
    mw.Write(apm::util::Base64Encode(apm::util::GzipCompress(R"([{"uid":"stray"}])")));
    mw.Close();
    Answer a = Post(proxy.port(), "/api/profile/create/multipart", mw.FormDataContentType(), mw.Take(), true);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true}");
  }

  std::map<std::pair<std::string, std::string>, int> received;  // (env, key) to traces
  std::set<std::string> uids;
  ASSERT_TRUE(WaitFor(
      [&] {
        // Every poll reads all recorded requests again, so counts kept from the previous poll
        // would be added twice.
        received.clear();
        uids.clear();
        simdjson::dom::parser parser;
        for (auto batch : RequestsTo(sim, "/api/profile/create/multipart")) {
          std::string env;
          std::vector<std::string> apps;
          size_t inBatch = 0;
          std::map<std::string, int> parts;
          for (auto f : batch["multipart"].get_array()) {
            std::string name{std::string_view(f["name"])};
            if (name == "metadata") {
              auto md = parser.parse(std::string(std::string_view(f["raw"]))).value();
              env = std::string(std::string_view(md["env"]));
              for (auto app : md["apps"].get_array()) apps.emplace_back(std::string_view(app["apiKey"]));
              continue;
            }
            simdjson::dom::parser p2;
            for (auto t : p2.parse(std::string(std::string_view(f["decoded"]))).value().get_array()) {
              uids.emplace(std::string_view(t["uid"]));
              ++parts[name];
              ++inBatch;
            }
          }
          // These checks run on every poll, and a failed EXPECT stays failed even if a later poll
          // succeeds, so they must hold while only some batches have arrived.
          EXPECT_LE(inBatch, 25u);
          // `apps` is a list and `parts` a map, so an application listed twice in the metadata
          // makes the sizes differ.
          EXPECT_EQ(apps.size(), parts.size()) << "one apps entry per part";
          for (auto& [k, n] : parts) received[{env, k}] += n;
        }
        // Equality matters: a trace delivered twice pushes a total past its target, and the wait
        // then times out.
        return received[{"prod", "k1"}] == sent["k1"] && received[{"prod", "k2"}] == sent["k2"] &&
               received[{"staging", "k1"}] == 30;
      },
      20s))
      << proxy.LogTail();
  // `uid` is 28 + 52 + 30 = 110 here. With the totals above also 110, as many distinct uids leave
  // no room for a duplicate, and "stray" would make 111.
  EXPECT_EQ(uids.size(), static_cast<size_t>(uid)) << "every trace exactly once, and none of the stray part";
  EXPECT_FALSE(RequestsTo(sim, "/api/performance/proxy").empty());
  EXPECT_EQ(proxy.Log().find("incoming-traces applications="), std::string::npos)
      << "resampled uploads are logged by the orchestrator, per application";
}

}  // namespace
