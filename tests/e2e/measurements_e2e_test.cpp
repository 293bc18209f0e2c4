// The measurement path end to end: the built proxy (with a short minute) on a
// loopback port, daemons played by libcurl, and the backend simulator.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "apm/multipart/multipart.h"
#include "apm/sender/harness.h"
#include "apm/util/codec.h"
#include "short_tick_proxy.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using apm::sender::testing::BackendSim;
using apm::sender::testing::WaitFor;

// The short-tick proxy with debug lines, for these tests' log checks.
class Proxy : public e2e::ShortTickProxy {
 public:
  Proxy(const std::string& backendUrl, std::chrono::milliseconds tick)
      : ShortTickProxy(backendUrl, tick, "e2e-proxy", {"-debug"}) {}
  // Each poll searches everything Log() returns, so a line written before the call satisfies it
  // too.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, limit);
  }
};

// The status stays 0 when the transfer itself fails, so a comparison with 200 catches a broken
// connection as well as an error answer.
struct Answer {
  long status = 0;
  std::string body;
  std::chrono::milliseconds took{0};
};

// libcurl may hand over a body in several pieces, hence the append. Returning anything but the
// number of bytes offered would make it abort the transfer.
size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One daemon upload over HTTP/2: the server record and one field per application.
Answer Upload(uint16_t port, const std::string& metadata, const std::map<std::string, std::string>& fields) {
  apm::multipart::MultipartWriter mw;
  mw.CreateFormField("metadata");
  mw.Write(metadata);
  for (const auto& [k, v] : fields) {
    mw.CreateFormField(k);
    mw.Write(v);
  }
  // Close ends the last part, so it has to come before the body is taken. The Content-Type header
  // below must come from the same writer, because it names the boundary that separates these
  // parts.
  mw.Close();
  const std::string body = mw.Take();
  Answer a;
  CURL* c = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/performance/multipart";
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + mw.FormDataContentType()).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // HTTP/2 is negotiated during the TLS handshake; libcurl falls back to HTTP/1.1 if the server
  // does not offer it, and nothing here checks which one was used.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Quorvane Profiler Daemon (cp) 1.8.0");
  // libcurl keeps only this pointer and does not copy the data, so body has to outlive
  // curl_easy_perform. The explicit size below spares libcurl from measuring the body with strlen,
  // which would stop at a zero byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  // This limits the whole transfer, so a proxy that never answers yields status 0 after 20 s
  // instead of blocking the test.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  const auto start = Clock::now();
  // Every call uses a fresh handle, so the time measured includes connecting and the TLS handshake
  // as well as the answer.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  a.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return a;
}

bool WaitServing(uint16_t port) {
  // Polls with real uploads, so success means that the proxy answers requests, not merely that its
  // port accepts connections. The empty record carries no application fields and so adds no
  // measurements.
  return WaitFor([&] { return Upload(port, "{}", {}).status == 200; }, 15s);
}

// Payload("key-a", 3, 1) yields
// {"key-a":{"services":{"web":{"histogram":{...,"v":[-4,3]},"requests":3,"rtx":1}}}}, gzipped and
// then base64 encoded. The request count goes into both the histogram and the total, which keeps
// the two consistent.
std::string Payload(const std::string& key, int requests, int rtx) {
  std::string json = R"({")" + key + R"(":{"services":{"web":{"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-4,)" +
                     std::to_string(requests) + R"(]},"requests":)" + std::to_string(requests) + R"(,"rtx":)" +
                     std::to_string(rtx) + "}}}}";
  return apm::util::Base64Encode(apm::util::GzipCompress(json));
}

// The apps argument is pasted in as JSON, so it must be array text such as ["key-a"]. Name and env
// are quoted but not escaped.
std::string Server(const std::string& name, const std::string& env, const std::string& apps, int req) {
  return R"({"server":")" + name + R"(","env":")" + env + R"(","apps":)" + apps + R"(,"req":)" + std::to_string(req) +
         "}";
}

// A submission as the backend received it.
struct Submission {
  std::string metadata;
  // A field gets an entry in decoded only if the simulator reports a decoded string for it, so
  // tests check count() before calling at().
  std::map<std::string, std::string> raw, decoded;  // application fields
};

std::vector<Submission> Submissions(BackendSim& sim) {
  std::vector<Submission> out;
  for (auto request : sim.requests().get_array()) {
    if (std::string_view(request["path"].get_string()) != "/api/performance/proxy") continue;
    Submission s;
    for (auto field : request["multipart"].get_array()) {
      std::string name(field["name"].get_string().value());
      std::string raw(field["raw"].get_string().value());
      if (name == "metadata") {
        s.metadata = raw;
        continue;
      }
      s.raw[name] = raw;
      if (field["decoded"].is_string()) s.decoded[name] = std::string(field["decoded"].get_string().value());
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Compared as a whole string, so the order of the fields matters too. The tests expect it for
// servers the backend has not yet answered for, including when the backend keeps failing.
constexpr const char* kDefaultAnswer =
    R"({"ok":false,"rev":0,"rateLimit":0,"config":null,"disabled":false,"lowest_maintained_php_version":"",)"
    R"("submit_interval":10})";

TEST(MeasurementsE2E, NewServersAreForwardedThenAggregatedPerEnvironment) {
  BackendSim sim;
  Proxy proxy(sim.url(), 1500ms);
  ASSERT_TRUE(WaitServing(proxy.port())) << proxy.Log();
  simdjson::dom::parser parser;

  // First uploads: servers the backend does not know are forwarded at once,
  // byte for byte, and the daemons are told to come back in 10 s.
  const std::string first = Payload("key-a", 1, 0);
  for (const char* server : {"web1", "web2"}) {
    Answer a = Upload(proxy.port(), Server(server, "prod", R"(["key-a"])", 1), {{"key-a", first}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kDefaultAnswer);
  }
  // Both forwards must have arrived before the next uploads, which are meant to find their servers
  // known.
  ASSERT_TRUE(WaitFor([&] { return Submissions(sim).size() >= 2; })) << proxy.Log();
  for (const auto& s : Submissions(sim)) EXPECT_EQ(s.raw.at("key-a"), first);

  // The backend's answers are cached: from now on 60 s, and the uploads are merged.
  Answer known = Upload(proxy.port(), Server("web1", "prod", R"(["key-a"])", 3), {{"key-a", Payload("key-a", 3, 1)}});
  EXPECT_NE(known.body.find(R"("submit_interval":60)"), std::string::npos) << known.body;
  Upload(proxy.port(), Server("web1", "prod", R"(["key-a"])", 4), {{"key-a", Payload("key-a", 4, 2)}});
  // The three merged uploads give 3 + 4 + 5 = 12 requests and 1 + 2 + 0 = 3 for rtx. The two
  // forwarded uploads of one request each must not be counted again, or the total would be 14.
  Upload(proxy.port(), Server("web2", "prod", R"(["key-a"])", 5), {{"key-a", Payload("key-a", 5, 0)}});

  // One submission for the environment, with both servers and the merged counts.
  const Submission* merged = nullptr;
  ASSERT_TRUE(WaitFor(
      [&] {
        // Static because merged points into this vector and is read after the lambda has returned.
        // Each poll replaces the contents, so the pointer is good only once polling has ended.
        static std::vector<Submission> subs;
        subs = Submissions(sim);
        for (const auto& s : subs)
          if (s.metadata.find(R"("web1")") != std::string::npos && s.metadata.find(R"("web2")") != std::string::npos &&
              s.decoded.count("key-a") && s.decoded.at("key-a").find(R"("requests":12)") != std::string::npos)
            merged = &s;
        return merged != nullptr;
      },
      10s))
      << proxy.Log();
  auto md = parser.parse(merged->metadata).value();
  EXPECT_EQ(md["upstream_servers"].get_object().size(), 2u);
  EXPECT_EQ(int64_t(md["upstream_servers"]["web1"]["req"]), 4);  // the later upload of the server
  auto agg = parser.parse(merged->decoded.at("key-a")).value();
  EXPECT_EQ(int64_t(agg["key-a"]["services"]["web"]["requests"]), 12);
  EXPECT_EQ(int64_t(agg["key-a"]["services"]["web"]["rtx"]), 3);

  // A minute with no upload still submits the environment, with no servers.
  const size_t before = Submissions(sim).size();
  // The 5 s limit leaves room for three ticks of 1500 ms.
  ASSERT_TRUE(WaitFor([&] { return Submissions(sim).size() > before; }, 5s));
  auto quiet = parser.parse(Submissions(sim).back().metadata).value();
  EXPECT_EQ(quiet["upstream_servers"].get_object().size(), 0u);
  EXPECT_TRUE(proxy.WaitLog("submit-aggregations applications=1 environments=1 servers=0 requests=0"));
}

TEST(MeasurementsE2E, UndecodablePayloadLeavesOtherApplicationsUntouched) {
  BackendSim sim;
  Proxy proxy(sim.url(), 1500ms);
  ASSERT_TRUE(WaitServing(proxy.port())) << proxy.Log();
  // Make the server known first.
  Upload(proxy.port(), Server("web1", "prod", R"(["good"])", 1), {{"good", Payload("good", 1, 0)}});
  ASSERT_TRUE(WaitFor([&] { return !Submissions(sim).empty(); }));
  // Repeats until the longer interval shows that web1 is known. These probes carry no application
  // fields, so they cannot add to the count of 7 expected below.
  ASSERT_TRUE(WaitFor([&] {
    return Upload(proxy.port(), Server("web1", "x", "[]", 0), {}).body.find("\"submit_interval\":60") !=
           std::string::npos;
  }));
  // The field "bad" is not base64, while "worse" decodes properly but holds JSON keyed "other"
  // instead of its own field name. Neither may fail the upload or disturb "good" between them.
  Answer a = Upload(proxy.port(), Server("web1", "prod", R"(["bad","good","worse"])", 7),
                    {{"bad", "not base64 at all"}, {"good", Payload("good", 7, 0)}, {"worse", Payload("other", 1, 0)}});
  EXPECT_EQ(a.status, 200);
  simdjson::dom::parser parser;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& s : Submissions(sim))
      if (s.decoded.count("good") && s.decoded.at("good").find(R"("requests":7)") != std::string::npos) return true;
    return false;
  })) << proxy.Log();
  EXPECT_TRUE(proxy.WaitLog("failed to decode measurements"));
  // The undecodable applications still go out, with their server and an empty aggregate.
  ASSERT_TRUE(WaitFor([&] {
    // Looking in decoded rather than raw means that the field must have reached the backend in a
    // form the simulator could decode.
    for (const auto& s : Submissions(sim))
      if (s.decoded.count("bad") && s.metadata.find(R"("web1")") != std::string::npos) return true;
    return false;
  })) << proxy.Log();
}

// With the backend hanging, refusing or failing, daemons are still answered at
// once, and the process ends promptly with status 0 on SIGTERM even with
// submissions in flight.
TEST(MeasurementsE2E, FailingBackendNeverDelaysDaemonsOrShutdown) {
  for (const char* behaviour :
       {R"({"path":"/api/performance/proxy","action":"hang"})", R"({"path":"/api/performance/proxy","status":503})",
        R"({"path":"/api/performance/proxy","action":"reset"})"}) {
    SCOPED_TRACE(behaviour);
    BackendSim sim;
    // Set before the proxy starts, so even the first forward meets the failure and no good answer
    // can be cached.
    sim.setDefault(behaviour);
    Proxy proxy(sim.url(), 500ms);
    ASSERT_TRUE(WaitServing(proxy.port())) << proxy.Log();
    // Ten uploads with 150 ms pauses last at least 1.5 s, or three ticks of 500 ms, so daemons
    // keep uploading while submissions are failing. The remainder by 3 makes web0 to web2 return
    // repeatedly, and they still get the default answer.
    for (int i = 0; i < 10; ++i) {
      Answer a = Upload(proxy.port(), Server("web" + std::to_string(i % 3), "prod", R"(["k"])", 1),
                        {{"k", Payload("k", 1, 0)}});
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, kDefaultAnswer);
      EXPECT_LT(a.took, 1000ms);
      std::this_thread::sleep_for(150ms);
    }
    // Waiting for a flush makes sure that the signal comes after aggregated submissions have
    // begun, which in the hanging case get no answer.
    ASSERT_TRUE(proxy.WaitLog("submit-aggregations")) << proxy.Log();
    proxy.Signal(SIGTERM);
    EXPECT_EQ(proxy.Wait(5s), 0) << proxy.Log();
    EXPECT_NE(proxy.Log().find("Server gracefully stopped."), std::string::npos);
  }
}

}  // namespace
