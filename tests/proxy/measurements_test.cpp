/*
 * Feeds hand-built multipart uploads to the measurements controller in process, with no socket,
 * and compares status, body and content type of the finished response exactly. The fixture owns a
 * proxy instance whose sender is a recorder, so a test can look at the answer, at the payload
 * counter and, once it has started the orchestrator, at what was forwarded. The last two tests
 * leave the instance out and call the upload reader directly, to check how the keys listed in the
 * metadata relate to the form's fields and where a listing is refused.
 */
#include "proxy/measurements.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "apm/multipart/multipart.h"
#include "apm/sender/harness.h"
#include "apm/sender/sender.h"
#include "apm/util/codec.h"
#include "fake_sender.h"
#include "proxy/instance.h"
#include "proxy/upload.h"
#include "test_util.h"

namespace proxy {
namespace {

using apm::sender::testing::WaitFor;
using testutil::FakeSender;

// What a server without a cached configuration is told. Its submit_interval is 10, while the
// answers built from a cached entry below carry 60, so the two cannot be mistaken for each other.
constexpr const char* kDefaultAnswer =
    R"({"ok":false,"rev":0,"rateLimit":0,"config":null,"disabled":false,"lowest_maintained_php_version":"",)"
    R"("submit_interval":10})";

// Builds the request as a client would, one form field per pair and in the order given. The
// default User-Agent matters to the queueing test, which finds its 1.2.3 again in the forwarded
// metadata; an empty string leaves the header out altogether.
net::Request Upload(const std::vector<std::pair<std::string, std::string>>& fields,
                    const std::string& userAgent = "Quorvane Profiler Daemon (cp) 1.2.3") {
  apm::multipart::MultipartWriter mw;
  for (const auto& [name, value] : fields) {
    mw.CreateFormField(name);
    mw.Write(value);
  }
  // Closed before the bytes are taken, because a multipart body has to end with its closing
  // boundary.
  mw.Close();
  net::Request r;
  r.method = "POST";
  r.path = "/api/performance/multipart";
  r.header.Add("Content-Type", mw.FormDataContentType());
  if (!userAgent.empty()) r.header.Add("User-Agent", userAgent);
  r.body = mw.Take();
  return r;
}

struct Answer {
  int status;
  std::string body, contentType;
};

Answer Call(Instance& proxy, const net::Request& r) {
  net::Response w = multipartMeasurementsController(proxy, r);
  // The response is finished first, so that status, body and header are read from its completed
  // state.
  w.Finish();
  return {w.SentStatus(), w.body, std::string(w.header.Get("Content-Type"))};
}

// An instance of the proxy of the test's own, sending to a recorder.
class MeasurementsEndpoint : public ::testing::Test {
 protected:
  MeasurementsEndpoint() {
    Config conf;
    conf.Hostname = "proxy-host";
    auto sender = std::make_unique<FakeSender>();
    // The plain pointer is kept before ownership moves into the instance. It stays usable for as
    // long as proxy_ lives, which in this fixture is the whole test.
    sent_ = sender.get();
    proxy_ = std::make_unique<Instance>(conf, std::move(sender));
  }
  // The qualified name is needed: inside the class, Call finds this member first and hides the
  // two-argument function of the namespace.
  Answer Call(const net::Request& r) { return proxy::Call(*proxy_, r); }

  // Declared before proxy_, so it is destroyed after it and the capture is still there while the
  // instance is torn down.
  testutil::CapturedLog log_;
  FakeSender* sent_ = nullptr;
  std::unique_ptr<Instance> proxy_;
};

TEST_F(MeasurementsEndpoint, Refusals) {
  // The three named requests start from the same well-formed upload, and each is then changed in
  // one place, so that this one change is the reason for its refusal.
  net::Request json = Upload({{"metadata", "{}"}});
  json.header.Set("Content-Type", "application/json");
  net::Request badQuery = Upload({{"metadata", "{}"}});
  // %zz is no valid percent escape. The form itself is intact, yet the query alone makes the
  // request fail with the same message.
  badQuery.rawQuery = "a=%zz";
  net::Request cut = Upload({{"metadata", "{}"}});
  // The bytes of the form are complete here; the error noted beside them is what stands for a body
  // that could not be read to its end.
  cut.bodyError = "read time limit";
  struct Case {
    const char* name;
    net::Request request;
    int status;
    const char* body;
  } cases[] = {
      {"not multipart", json, 400, "{\"msg\":\"Request is not multipart.\",\"status\":400}\n"},
      {"bad query", badQuery, 400, "{\"msg\":\"Request is not multipart.\",\"status\":400}\n"},
      {"body cut short", cut, 400, "{\"msg\":\"Request is not multipart.\",\"status\":400}\n"},
      {"no metadata", Upload({{"k", "x"}}), 400, "{\"msg\":\"Metadata not provided.\",\"status\":400}\n"},
      {"empty metadata", Upload({{"metadata", ""}}), 400, "{\"msg\":\"Metadata not provided.\",\"status\":400}\n"},
      {"metadata not JSON", Upload({{"metadata", "{"}}), 400, "{\"msg\":\"Metadata is not valid.\",\"status\":400}\n"},
      {"metadata wrong kind", Upload({{"metadata", R"({"apps":"k"})"}}), 400,
       "{\"msg\":\"Metadata is not valid.\",\"status\":400}\n"},
  };
  // Read once before the seven cases and compared after them: a refused upload must not count as a
  // monitoring payload.
  const uint32_t before = proxy_->debugInfo.MonitoringPayloads.load();
  for (const auto& c : cases) {
    Answer a = Call(c.request);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    EXPECT_EQ(a.contentType, "application/json; charset=UTF-8") << c.name;
  }
  EXPECT_EQ(proxy_->debugInfo.MonitoringPayloads.load(), before);
}

TEST_F(MeasurementsEndpoint, AnswersTheCachedConfigurationOrTheDefault) {
  // The second entry has no "ok", which the answer turns into false, while "rev" is taken over as
  // 8. Fields missing from both entries appear in the answers with their empty values.
  proxy_->configs.updateConfigs(R"({"web1":{"ok":true,"rev":7},"we'b1":{"rev":8}})");
  // Quotes at the ends of a server name are taken off before the lookup, even mixed and unpaired
  // ones: 'web1' and "'web1'"' both find web1. The quote inside we'b1 belongs to the name and
  // stays.
  struct Case {
    const char* server;
    std::string answer;
  } cases[] = {
      {"'web1'", R"({"ok":true,"rev":7,"rateLimit":0,"config":null,"disabled":false,)"
                 R"("lowest_maintained_php_version":"","submit_interval":60})"},
      {"\"'web1'\"'", R"({"ok":true,"rev":7,"rateLimit":0,"config":null,"disabled":false,)"
                      R"("lowest_maintained_php_version":"","submit_interval":60})"},
      {"we'b1", R"({"ok":false,"rev":8,"rateLimit":0,"config":null,"disabled":false,)"
                R"("lowest_maintained_php_version":"","submit_interval":60})"},
      {"web2", kDefaultAnswer},
  };
  for (const auto& c : cases) {
    const uint32_t before = proxy_->debugInfo.MonitoringPayloads.load();
    // The name is encoded rather than pasted in, since one case contains double quotes that would
    // end the JSON string early.
    std::string md = std::string(R"({"server":)") + apm::json::Encode(std::string(c.server)).value() + "}";
    Answer a = Call(Upload({{"metadata", md}}));
    EXPECT_EQ(a.status, 200) << c.server;
    EXPECT_EQ(a.body, c.answer) << c.server;
    EXPECT_EQ(a.contentType, "application/json; charset=UTF-8");
    EXPECT_EQ(proxy_->debugInfo.MonitoringPayloads.load(), before + 1);
  }
  // null metadata is an empty record: the empty server's answer.
  EXPECT_EQ(Call(Upload({{"metadata", "null"}})).body, kDefaultAnswer);
}

// Tasks of servers the backend does not know yet are forwarded at once: the
// forwards the recorder received show what the endpoint queued.
TEST_F(MeasurementsEndpoint, QueuesOneTaskPerListedApplicationWithTheDaemonVersion) {
  // Needed for the tasks to leave the queue; the answer to an upload does not wait for it.
  proxy_->orchestrator.Start();
  const std::string payload = apm::util::Base64Encode(apm::util::GzipCompress(R"({"k":{}})"));
  // Four keys are listed, but two tasks result, both for k. "missing" has no field, "empty" has a
  // field without content, and "unlisted" has content but is not named in apps.
  Answer a = Call(Upload({{"metadata", R"({"server":"'fresh'","env":"prod","apps":["k","missing","empty","k"]})"},
                          {"k", payload},
                          {"empty", ""},
                          {"unlisted", payload}}));
  EXPECT_EQ(a.body, kDefaultAnswer);
  // An upload without a User-Agent: there is no version to pass on, and the forwarded vars are
  // expected to be null instead of an object.
  a = Call(Upload({{"metadata", R"({"server":"anon","apps":["k"]})"}, {"k", payload}}, ""));

  simdjson::dom::parser parser;
  std::vector<std::string> metadata;
  // Starts from an empty list on each call, so polling it repeatedly cannot count a forward twice.
  // The ASSERT inside leaves the lambda, not the test.
  auto collect = [&] {
    metadata.clear();
    for (const auto& call : sent_->Calls()) {
      auto reader = apm::multipart::NewRequestMultipartReader(call.headers.at("Content-Type"), call.body, false);
      ASSERT_TRUE(reader.has_value());
      for (auto part = reader->NextPart(); part && *part; part = reader->NextPart())
        if ((*part)->FormName() == "metadata") metadata.push_back(*(*part)->ReadAll());
    }
  };
  // The second upload's task is queued last: once its forward is in, every
  // task has been taken, and once the starter is idle every forward is sent.
  ASSERT_TRUE(WaitFor([&] {
    collect();
    return std::any_of(metadata.begin(), metadata.end(),
                       [](const std::string& m) { return m.find(R"("anon")") != std::string::npos; });
  }));
  ASSERT_TRUE(proxy_->submissionStarter.WaitIdle(std::chrono::seconds(10)));
  // Collected once more because forwards may be recorded in another order than their tasks were
  // queued: "anon" can be seen while one of "fresh" is still on its way.
  collect();
  std::map<std::string, int> forwards;
  for (const auto& text : metadata) {
    auto doc = parser.parse(text).value();
    for (auto [name, server] : doc["upstream_servers"].get_object()) {
      // Counts how many forwards name each server. The name was uploaded as 'fresh' in quotes and
      // is expected here without them.
      ++forwards[std::string(name)];
      if (name == "fresh") {
        EXPECT_EQ(simdjson::to_string(server["vars"]), R"({"dv":"1.2.3"})");
      }
      if (name == "anon") {
        EXPECT_TRUE(server["vars"].is_null());
      }
    }
  }
  EXPECT_EQ(forwards, (std::map<std::string, int>{{"anon", 1}, {"fresh", 2}}));
}

// A key listed more than once is handed over as often, from one copy of its
// field: a short list must not multiply a field in memory.
TEST(MeasurementsUpload, AKeyListedManyTimesSharesOneCopyOfItsField) {
  const std::string field(1000, 'A');
  const net::Request r =
      Upload({{"metadata", R"({"server":"s","apps":["k","k","other","k"]})"}, {"k", field}, {"other", "x"}});
  auto upload = readMeasurementsUpload(r.header.Get("Content-Type"), r.rawQuery, r.body, "");
  ASSERT_TRUE(upload.has_value()) << upload.error().message;
  // Four listings, two stored fields: the repeats of k add no entry.
  ASSERT_EQ(upload->fields.size(), 2u);
  std::vector<std::string> order;
  std::set<const std::string*> copies;
  // The order shows that each listing is visited, repeats included. The set holds addresses, not
  // contents, so three visits to k leave one element in it just when they share a single string.
  upload->ForEachListedField([&](const std::string& key, const std::shared_ptr<const std::string>& data) {
    order.push_back(key);
    if (key == "k") copies.insert(data.get());
  });
  EXPECT_EQ(order, (std::vector<std::string>{"k", "k", "other", "k"}));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(**copies.begin(), field);
}

// Each listing costs the orchestrator a decode: listings that name more
// fields than a form holds, or more bytes than the largest upload could, are
// refused before anything is queued.
TEST(MeasurementsUpload, ListingsBeyondWhatAnUploadCouldCarryAreRefused) {
  // Builds metadata naming one key many times: listed("k", 3) gives "apps":["k","k","k"], with a
  // comma before each name but the first.
  const auto listed = [](const std::string& key, int times) {
    std::string apps;
    for (int i = 0; i < times; ++i) apps += (i ? ",\"" : "\"") + key + "\"";
    return R"({"server":"s","apps":[)" + apps + "]}";
  };
  // Two limits are tried from both sides. By count, 1000 listings pass and 1001 do not. By size,
  // 10 listings of 1048576 bytes make 10485760 and pass, while 11 make 11534336, above 11010048.
  // The first case breaks both limits and is reported by its count. Listings of a key without a
  // field enter neither sum, so 5000 of them pass.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string detail;  // empty: accepted
  } cases[] = {
      {"a 1 MiB field listed 10,000 times",
       {{"metadata", listed("k", 10000)}, {"k", std::string(1 << 20, 'A')}},
       "apps lists 10000 fields, more than 1000"},
      {"a 1 MiB field listed 11 times",
       {{"metadata", listed("k", 11)}, {"k", std::string(1 << 20, 'A')}},
       "apps lists fields of 11534336 bytes in all, more than 11010048"},
      {"a 1 MiB field listed 10 times", {{"metadata", listed("k", 10)}, {"k", std::string(1 << 20, 'A')}}, ""},
      {"a short field listed 1,001 times",
       {{"metadata", listed("k", 1001)}, {"k", "x"}},
       "apps lists 1001 fields, more than 1000"},
      {"a short field listed 1,000 times", {{"metadata", listed("k", 1000)}, {"k", "x"}}, ""},
      {"listed keys without a field cost nothing", {{"metadata", listed("none", 5000)}, {"k", "x"}}, ""},
  };
  for (const auto& c : cases) {
    const net::Request r = Upload(c.fields);
    auto upload = readMeasurementsUpload(r.header.Get("Content-Type"), r.rawQuery, r.body, "");
    if (c.detail.empty()) {
      // The streamed text is evaluated when the expectation fails, so error() is not touched on an
      // accepted upload.
      EXPECT_TRUE(upload.has_value()) << c.name << ": " << upload.error().detail;
      continue;
    }
    ASSERT_FALSE(upload.has_value()) << c.name;
    EXPECT_EQ(upload.error().status, 400) << c.name;
    EXPECT_EQ(upload.error().message, "Metadata is not valid.") << c.name;
    // Compares the beginning of the detail, which leaves it free to go on after the expected text.
    EXPECT_EQ(upload.error().detail.substr(0, c.detail.size()), c.detail) << c.name;
  }
}

}  // namespace
}  // namespace proxy
