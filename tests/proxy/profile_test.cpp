/*
 * Tests the proxy's two profiling endpoints, for single traces and for multipart uploads, by
 * calling their handlers directly on an Instance whose sender talks to a simulated backend. A test
 * may script the backend's answer, then builds a request, calls the handler, and checks the answer
 * along with the requests the backend recorded or the captured log. The fixture starts with
 * resampling off, so uploads pass through; Make(true) replaces the instance with one that unpacks
 * them.
 */
#include "proxy/profile.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include "apm/multipart/multipart.h"
#include "apm/sender/harness.h"
#include "apm/sender/sender.h"
#include "apm/util/codec.h"
#include "proxy/instance.h"
#include "test_util.h"

namespace proxy {
namespace {

using apm::sender::testing::BackendSim;
using apm::sender::testing::LogFile;
using apm::sender::testing::RecordedHeader;
using apm::sender::testing::WaitFor;

constexpr const char* kDaemon = "Quorvane Profiler Daemon (cp) 1.4.0";
constexpr const char* kMalformed = "{\"msg\":\"Request data is malformed.\",\"status\":400}\n";

struct Answer {
  int status;
  std::string body, contentType;
};

// Runs the handler without a socket. Finish comes before the result is read, so that the status
// and headers are those of a completed response.
template <class Handler>
Answer Call(Instance& proxy, Handler handler, const net::Request& r) {
  net::Response w = handler(proxy, r);
  w.Finish();
  return {w.SentStatus(), w.body, std::string(w.header.Get("Content-Type"))};
}

net::Request Multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                       const std::string& userAgent = kDaemon) {
  apm::multipart::MultipartWriter mw;
  for (const auto& [name, value] : fields) {
    mw.CreateFormField(name);
    mw.Write(value);
  }
  // Close writes the final boundary, so it has to come before Take; without it the body would be
  // an unfinished form.
  mw.Close();
  net::Request r;
  r.method = "POST";
  r.path = "/api/profile/create/multipart";
  r.header.Add("Content-Type", mw.FormDataContentType());
  if (!userAgent.empty()) r.header.Add("User-Agent", userAgent);
  r.body = mw.Take();
  return r;
}

// Traces as a daemon uploads them: Base64 of gzip of a JSON list.
std::string TracePart(const std::vector<std::string>& uids) {
  std::string json = "[";
  for (const auto& uid : uids)
    json += std::string(json.size() > 1 ? "," : "") + R"({"uid":")" + uid + R"(","server":"web-1"})";
  return apm::util::Base64Encode(apm::util::GzipCompress(json + "]"));
}

// An instance of the proxy whose sender reaches the backend of the test.
class TraceEndpoints : public ::testing::Test {
 protected:
  void SetUp() override { Make(false); }
  // A fresh instance, resampling traces or not.
  void Make(bool resampleTraces) {
    // Ends the old instance before the next one is built; the backend, its records and the
    // captured log carry on.
    proxy_.reset();
    Config conf;
    conf.ProfilerAddr = sim_.url();
    conf.ResampleTraces = resampleTraces;
    apm::sender::SenderOptions options;
    options.retryWait = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };
    proxy_ = std::make_unique<Instance>(
        conf, std::move(*apm::sender::NewHttpSender(sim_.url(), "Quorvane Proxy (cp) 0.5.12", "", sim_.certFile(),
                                                    false, false, false, senderLog_,
                                                    apm::sender::HttpRetryMechanism::RetryMechanismInline, options)));
  }
  // proxy_ is declared before senderLog_ and would outlive it, as members are destroyed in reverse
  // order. Resetting it here ends the sender while its log still exists.
  void TearDown() override { proxy_.reset(); }
  template <class Handler>
  Answer Call(Handler handler, const net::Request& r) {
    return proxy::Call(*proxy_, handler, r);
  }
  // The elements point into a parsed document and own no data, so they are valid only as long as
  // its parser keeps that document.
  std::vector<simdjson::dom::element> RequestsTo(std::string_view path) {
    std::vector<simdjson::dom::element> out;
    for (auto request : sim_.requests().get_array())
      if (std::string_view(request["path"].get_string()) == path) out.push_back(request);
    return out;
  }

  BackendSim sim_;
  testutil::CapturedLog log_;
  std::unique_ptr<Instance> proxy_;

 private:
  // Must be declared before senderLog_, whose initializer reads its descriptor.
  LogFile senderLogFile_;
  apm::util::Logger senderLog_{senderLogFile_.fd(), "sender: "};
};

TEST_F(TraceEndpoints, DaemonsThatCannotProfileAreRefusedAsPlainText) {
  for (auto handler : {profileController, multipartProfileController}) {
    for (const char* ua :
         {"Quorvane Profiler Daemon (cp) 1.2.9", "Quorvane Profiler Daemon (cp) 1.3.0-rc1", "curl/8"}) {
      net::Request r = Multipart({{"metadata", "{}"}}, ua);
      Answer a = Call(handler, r);
      EXPECT_EQ(a.status, 400) << ua;
      EXPECT_EQ(a.body, "{\"msg\":\"Daemon version is not supported for profiling.\",\"status\":400}\n");
      EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
    }
  }
  EXPECT_TRUE(RequestsTo("/api/profile/create").empty());
  EXPECT_TRUE(RequestsTo("/api/profile/create/multipart").empty());
}

TEST_F(TraceEndpoints, SingleTraceIsRelayedWithEveryForwardedHeader) {
  sim_.script(R"([{"path":"/api/profile/create","status":200,"body":"{\"stored\":1}"}])");
  net::Request r;
  r.method = "POST";
  r.path = "/api/profile/create";
  r.header.Add("User-Agent", kDaemon);
  r.header.Add("Content-Type", "application/json");
  r.header.Add("X-Profiler-Op", "GET /home");
  r.header.Add("X-Profiler-Env", "prod");
  r.header.Add("X-Other", "not forwarded");
  // The length is given because the body holds a zero byte, at which a plain C string would end
  // after 4 characters. 4 + 1 + 1 + 3 makes the 9 that body_len must show.
  r.body = std::string("H4sI\0\x01raw", 9);
  Answer a = Call(profileController, r);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"stored\":1}");
  EXPECT_EQ(a.contentType, "application/json; charset=UTF-8");

  auto sent = RequestsTo("/api/profile/create");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(int64_t(sent[0]["body_len"]), 9);
  // An empty string means that the header was sent without a value; a header that was not sent
  // gives a marker text instead, as X-Other does below.
  EXPECT_EQ(RecordedHeader(sent[0], "X-Profiler-Key"), "") << "present though the daemon sent none";
  EXPECT_EQ(RecordedHeader(sent[0], "Content-Transfer-Encoding"), "");
  EXPECT_EQ(RecordedHeader(sent[0], "X-Profiler-Op"), "GET /home");
  EXPECT_EQ(RecordedHeader(sent[0], "X-Profiler-Env"), "prod");
  EXPECT_EQ(RecordedHeader(sent[0], "X-Other"), "<absent>");
  EXPECT_NE(
      log_.Text().find("incoming-single-trace application=API_KEY_MISSING transaction=GET /home environment=prod"),
      std::string::npos)
      << log_.Text();

  // The backend's refusal becomes 500 with the sender's text; a body cut short is never sent.
  sim_.script(R"([{"path":"/api/profile/create","status":400}])");
  a = Call(profileController, r);
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("HTTP Error Status Code 400 at path /api/profile/create"), std::string::npos) << a.body;
  r.bodyError = "read time limit";
  a = Call(profileController, r);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"msg\":\"read time limit\",\"status\":500}\n");
  // One request comes from the accepted trace and one from the refused one: the 400 is not
  // retried, and the body with an error adds none.
  EXPECT_EQ(RequestsTo("/api/profile/create").size(), 2u);
}

TEST_F(TraceEndpoints, PassThroughRelaysTheRebuiltUploadAndTheAnswer) {
  sim_.script(R"([{"path":"/api/profile/create/multipart","status":200,"body":"{\"fine\":true}"}])");
  // server is empty here, so the log line checked at the end shows mid, m-9, in its place.
  const std::string md = R"({"apps":[{"apiKey":"k1","traces":2}],"env":"prod","server":"","mid":"m-9"})";
  const std::string traces = TracePart({"a", "b"});
  // The type's prefix up to and including boundary= has 30 characters, so substr(30) below keeps
  // only the boundary and the body still matches its header.
  net::Request r = Multipart({{"metadata", md}, {"k1", traces}});
  // multipart/mixed is read like form data.
  r.header.Set("Content-Type", "multipart/mixed; boundary=" + std::string(r.header.Get("Content-Type").substr(30)));
  const uint32_t before = proxy_->debugInfo.TracingPayloads.load();
  Answer a = Call(multipartProfileController, r);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"fine\":true}");
  EXPECT_EQ(proxy_->debugInfo.TracingPayloads.load(), before + 1);

  auto sent = RequestsTo("/api/profile/create/multipart");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(RecordedHeader(sent[0], "User-Agent"), kDaemon);
  // The upload came in as multipart/mixed but leaves as form data, since the proxy writes the form
  // anew; the field contents must still be equal byte for byte.
  EXPECT_EQ(RecordedHeader(sent[0], "Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  std::map<std::string, std::string> fields;
  for (auto f : sent[0]["multipart"].get_array())
    fields[std::string(std::string_view(f["name"]))] = std::string(std::string_view(f["raw"]));
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"metadata", md}, {"k1", traces}}));
  EXPECT_NE(log_.Text().find("traces=2 environment=prod server=m-9"), std::string::npos) << log_.Text();
}

TEST_F(TraceEndpoints, ResamplingRefusesAnUploadItCannotUnpack) {
  Make(true);
  // Here the metadata is valid JSON but a field has no name; next the metadata itself is broken.
  // Both get the same answer.
  Answer bad = Call(multipartProfileController, Multipart({{"metadata", "{}"}, {"", "x"}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, kMalformed);
  bad = Call(multipartProfileController, Multipart({{"metadata", "{"}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, kMalformed);
  EXPECT_NE(log_.Text().find("Error unpacking trace data: "), std::string::npos);

  // Each listing is a task that decodes its part: a list that names more parts
  // than a form holds is refused before any task is queued.
  std::string apps;
  // One more than the limit of 1000, all naming the single part k1: the listings are counted, not
  // the parts.
  for (int i = 0; i < 1001; ++i) apps += std::string(i ? "," : "") + R"({"apiKey":"k1","traces":1})";
  bad = Call(multipartProfileController,
             Multipart({{"metadata", R"({"apps":[)" + apps + R"(],"env":"prod"})"}, {"k1", TracePart({"t1"})}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, kMalformed);
  EXPECT_NE(log_.Text().find("Error unpacking trace data: apps lists 1001 fields, more than 1000"), std::string::npos)
      << log_.Text();
}

TEST_F(TraceEndpoints, PassThroughRefusals) {
  net::Request json = Multipart({{"metadata", "{}"}});
  json.header.Set("Content-Type", "application/json");
  net::Request cut = Multipart({{"metadata", "{}"}});
  // The form itself is complete, so bodyError alone causes the refusal: a body marked as not fully
  // read is turned down even if it would parse.
  cut.bodyError = "read time limit";
  struct Case {
    const char* name;
    net::Request request;
    const char* body;
  } cases[] = {
      {"not multipart", json, "{\"msg\":\"Request is not multipart.\",\"status\":400}\n"},
      {"metadata not JSON", Multipart({{"metadata", "{"}, {"k1", "x"}}), kMalformed},
      {"body cut short", cut, kMalformed},
  };
  const uint32_t before = proxy_->debugInfo.TracingPayloads.load();
  for (const auto& c : cases) {
    Answer a = Call(multipartProfileController, c.request);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    EXPECT_EQ(a.contentType, "application/json; charset=UTF-8") << c.name;
  }
  // A refused upload is not counted, in contrast to the relayed one, which adds 1.
  EXPECT_EQ(proxy_->debugInfo.TracingPayloads.load(), before);
  EXPECT_TRUE(RequestsTo("/api/profile/create/multipart").empty());
  EXPECT_NE(log_.Text().find("profile error "), std::string::npos);
}

}  // namespace
}  // namespace proxy
