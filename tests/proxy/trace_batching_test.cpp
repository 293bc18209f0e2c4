/*
 * Runs submitAggregatedTraces against a proxy Instance with a recording sender, and checks how
 * held traces are cut into batch requests. A batching test fills an AggregateMap with numbered
 * traces, submits it, then reads rec_->requests, which were decoded from the multipart bodies.
 * Answers come from a script filled before the submit, so a 413 or a transport failure can be
 * placed at a chosen request. The batch size adjustment lives in the Instance and outlasts a
 * submit call, so it carries over within a test, while the fixture builds a new Instance for each
 * test.
 */
#include "proxy/trace_batching.h"

#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "apm/multipart/multipart.h"
#include "apm/sender/harness.h"
#include "apm/util/codec.h"
#include "proxy/instance.h"
#include "test_util.h"

namespace proxy {
namespace {

using apm::sender::testing::LogFile;

// What one batch request carried: the metadata's "apps" keys in order, its
// "env", and per application part the "uid"s of its traces in order.
struct Request {
  std::vector<std::string> apps;
  std::string env;
  // A map, so the order of the parts is not kept, and two parts of the same name would be merged
  // into one list. Order across applications is checked through apps instead.
  std::map<std::string, std::vector<std::string>> parts;
  size_t Traces() const {
    size_t n = 0;
    for (const auto& [k, uids] : parts) n += uids.size();
    return n;
  }
};

// Records every batch and answers from a script (success once it runs out).
// The multipart body is the batcher's own, so what is checked is the wire form.
class RecordingSender final : public apm::sender::Sender {
 public:
  const apm::sender::HttpClient& Client() const override { return *client_; }
  // Parses before taking the lock, so concurrent senders hold it only to record and to take an
  // answer. Both happen under one lock, so the nth recorded request gets the nth script entry. A
  // request is recorded even if its answer is an error, so failed batches count in
  // requests.size().
  std::expected<std::string, apm::sender::Error> Send(std::string_view payload, std::string_view path,
                                                      const apm::sender::HeaderMap& headers) override {
    EXPECT_EQ(path, kTracesPath);
    Request rec = Parse(payload, headers.at("Content-Type"));
    std::lock_guard lock(mu_);
    requests.push_back(std::move(rec));
    if (script.empty()) return std::string("{}");
    auto next = std::move(script.front());
    script.pop_front();
    if (next) return std::unexpected(*next);
    return std::string("{}");
  }

  // Tests touch requests and script without this lock, so they must do so only while no submit
  // call is running.
  std::mutex mu_;
  std::vector<Request> requests;                         // guarded by mu_
  std::deque<std::optional<apm::sender::Error>> script;  // guarded by mu_; nullopt = success

 private:
  // Undoes the wire form: the first part is the metadata as plain JSON, and each later part is one
  // application's traces as a JSON array, gzipped and then base64 encoded, under the application's
  // key as form name.
  static Request Parse(std::string_view body, const std::string& contentType) {
    Request rec;
    simdjson::dom::parser parser;
    auto reader = apm::multipart::NewRequestMultipartReader(contentType, body, false);
    EXPECT_TRUE(reader.has_value());
    int part = 0;
    for (;;) {
      auto next = reader->NextPart();
      // Ends on a reader error as well as at the end of the body, so a body cut short shows up as
      // missing parts in the test's own checks.
      if (!next || !*next) break;
      std::string name = (*next)->FormName();
      std::string content = *(*next)->ReadAll();
      if (part++ == 0) {
        EXPECT_EQ(name, "metadata");
        auto md = parser.parse(content).value();
        // The strings are copied because the parser reuses its buffers: views into this document
        // would dangle once the next part is parsed.
        for (auto app : md["apps"].get_array()) rec.apps.emplace_back(std::string_view(app["apiKey"]));
        rec.env = std::string(std::string_view(md["env"]));
        continue;
      }
      auto json = apm::util::Gunzip(*apm::util::Base64Decode(content));
      EXPECT_FALSE(json.error.has_value());
      // Creates the entry before reading the array, so a part without traces would still appear,
      // with an empty list.
      auto& uids = rec.parts[name];
      for (auto trace : parser.parse(json.data).value().get_array()) uids.emplace_back(std::string_view(trace["uid"]));
    }
    return rec;
  }

  std::unique_ptr<apm::sender::HttpClient> client_ = std::move(*apm::sender::HttpClient::New({}, {}));
};

// An aggregate holding n traces "<prefix>1" ... "<prefix>n" of a server.
std::unique_ptr<apm::model::AggregatedMeasurements> WithTraces(const std::string& prefix, int n,
                                                               const std::string& server = "web-1") {
  auto a = FreshAggregate();
  for (int i = 1; i <= n; ++i) {
    apm::records::Profile t;
    t.UUID = prefix + std::to_string(i);
    t.Server = server;
    t.Operation = "GET /";
    // The same "k" is passed whatever the application; the part names the tests expect come from
    // the AggregateMap key. A trace that was not held would throw off the counts checked later,
    // hence the check here.
    EXPECT_TRUE(holdTrace("k", t, a->traces));
  }
  return a;
}

// Both ends are included: Uids("t", 51, 60) gives ten names, and from greater than to gives none.
std::vector<std::string> Uids(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Caches a configuration for server in which each key has its "traces_batch".
void CacheBatchSizes(ConfigCache& configs, const std::string& server, const std::map<std::string, int64_t>& sizes) {
  apm::records::ConfigResponse cfg;
  // Config is an optional map; it must hold a value before the loop writes through it.
  cfg.Config.emplace();
  for (const auto& [key, size] : sizes) {
    apm::records::ApplicationConfig app;
    app.TracesBatch = size;
    (*cfg.Config)[key] = app;
  }
  configs.Store(server, std::move(cfg));
}

class TraceBatching : public ::testing::Test {
 protected:
  void SetUp() override { Make(Config{}); }
  // A fresh instance of the proxy with this configuration, sending to a new recorder.
  void Make(const Config& conf) {
    // Destroys the old instance first; rec_ points to nothing valid until it is set again below.
    proxy_.reset();
    auto s = std::make_unique<RecordingSender>();
    // Taken before the move, as the instance owns the sender from then on. Pointers saved from
    // before a Make must not be used after it.
    rec_ = s.get();
    proxy_ = std::make_unique<Instance>(conf, std::move(s));
  }
  std::unique_ptr<Instance> proxy_;
  RecordingSender* rec_ = nullptr;
  // Constructed before SetUp runs, so it also catches what the proxy logs while being created. As
  // the last member it is destroyed before proxy_, after which the standard log is back on its old
  // descriptor.
  testutil::CapturedLog log_;
};

TEST_F(TraceBatching, OneApplicationIsCutIntoBatchesInArrivalOrder) {
  struct Case {
    const char* name;
    int traces;
    std::vector<std::pair<int, int>> batches;  // uid ranges, inclusive
  } cases[] = {
      {"60 traces", 60, {{1, 25}, {26, 50}, {51, 60}}},
      {"exactly one batch, sent from the loop", 25, {{1, 25}}},
      {"a partial batch at the end", 7, {{1, 7}}},
      {"no traces, no request", 0, {}},
  };
  for (const auto& c : cases) {
    rec_->requests.clear();
    AggregateMap aggregates;
    aggregates.emplace("k", WithTraces("t", c.traces));
    submitAggregatedTraces(*proxy_, "prod", aggregates);
    // Also proves that exactly 25 traces leave no empty request behind, and that zero traces send
    // nothing. It must stop the test on a mismatch, since the loop below indexes by the expected
    // count.
    ASSERT_EQ(rec_->requests.size(), c.batches.size()) << c.name;
    for (size_t i = 0; i < c.batches.size(); ++i) {
      const Request& r = rec_->requests[i];
      EXPECT_EQ(r.apps, std::vector<std::string>{"k"}) << c.name;
      EXPECT_EQ(r.env, "prod") << c.name;
      EXPECT_EQ(r.parts.at("k"), Uids("t", c.batches[i].first, c.batches[i].second)) << c.name << " batch " << i;
    }
  }
}

TEST_F(TraceBatching, ConfiguredSizeLessTheAdjustmentNeverBelowFive) {
  CacheBatchSizes(proxy_->configs, "web-1", {{"small", 3}, {"ten", 10}, {"null", 0}});
  {
    // CacheBatchSizes can only write entries with a value, so the cached configuration is copied,
    // its "null" entry emptied, and the whole stored again.
    apm::records::ConfigResponse cfg = *proxy_->configs.cachedConfig("web-1");
    (*cfg.Config)["null"] = std::nullopt;
    proxy_->configs.Store("web-1", std::move(cfg));
  }
  // The lookup returns the configured 3 as it is. The floor of five is applied later, when batches
  // are cut, as the 5, 5, 2 below shows.
  EXPECT_EQ(getTraceBatchSizeForApplication(proxy_->configs, "web-1", "small"), 3);
  EXPECT_EQ(getTraceBatchSizeForApplication(proxy_->configs, "web-1", "ten"), 10);
  EXPECT_EQ(getTraceBatchSizeForApplication(proxy_->configs, "web-1", "null"), 25) << "a null entry counts as none";
  EXPECT_EQ(getTraceBatchSizeForApplication(proxy_->configs, "web-1", "absent"), 25);
  EXPECT_EQ(getTraceBatchSizeForApplication(proxy_->configs, "web-2", "ten"), 25);

  // The traces in each request sent for `traces` traces of `key`.
  auto batches = [&](const std::string& key, int traces) {
    rec_->requests.clear();
    AggregateMap aggregates;
    aggregates.emplace(key, WithTraces(key, traces));
    submitAggregatedTraces(*proxy_, "prod", aggregates);
    std::vector<size_t> sizes;
    for (const auto& r : rec_->requests) sizes.push_back(r.Traces());
    return sizes;
  };
  EXPECT_EQ(batches("small", 12), (std::vector<size_t>{5, 5, 2}));

  // The size comes from the backend: its lowest value, less the adjustment,
  // is still five, not an overflow.
  CacheBatchSizes(proxy_->configs, "web-1", {{"lowest", std::numeric_limits<int64_t>::min()}});
  // The largest adjustment the 413 handling reaches. Subtracting it from the lowest int64_t before
  // applying the floor would overflow.
  proxy_->traceBatchSizeAdjustment = 15;
  EXPECT_EQ(batches("lowest", 7), (std::vector<size_t>{5, 2}));
}

TEST_F(TraceBatching, EachAnswerOf413ShrinksBatchesByFiveUpToFifteen) {
  // Uncached server: 25, then 20 after one 413, ... and 10 after four.
  const int expected[] = {25, 20, 15, 10, 10};
  for (int round = 0; round < 5; ++round) {
    rec_->requests.clear();
    // One 413 per round: the first request takes it and the rest succeed, so the adjustment goes
    // 0, 5, 10, 15 and then stays. The fourth and fifth rounds therefore both start with 25 - 15 =
    // 10.
    rec_->script.push_back(apm::sender::Error::Http(413, kTracesPath));
    AggregateMap aggregates;
    // 30 traces are more than the largest size, so the first request is always a full batch and
    // its count shows the size in use.
    aggregates.emplace("k", WithTraces("t", 30, "uncached"));
    submitAggregatedTraces(*proxy_, "prod", aggregates);
    ASSERT_FALSE(rec_->requests.empty());
    EXPECT_EQ(rec_->requests[0].Traces(), static_cast<size_t>(expected[round])) << "round " << round;
  }
  EXPECT_EQ(proxy_->traceBatchSizeAdjustment.load(), 15);
  // Other failures do not count.
  proxy_->traceBatchSizeAdjustment = 0;
  // With the adjustment back at 0, 30 traces make two requests, 25 and 5, which use up both
  // errors: another HTTP status, and an error without one.
  rec_->script.push_back(apm::sender::Error::Http(400, kTracesPath));
  rec_->script.push_back(apm::sender::Error("dry run"));
  AggregateMap aggregates;
  aggregates.emplace("k", WithTraces("t", 30));
  submitAggregatedTraces(*proxy_, "prod", aggregates);
  EXPECT_EQ(proxy_->traceBatchSizeAdjustment.load(), 0);
  EXPECT_NE(log_.Text().find("Failed to submit multipart traces: HTTP Error Status Code 413"), std::string::npos);
}

TEST_F(TraceBatching, ConcurrentAnswersOf413NeverPushTheAdjustmentPastFifteen) {
  // More answers than can be used: at the smallest size of 10, 40 traces take 4 requests, so 8
  // threads send at most 32. Every request thus gets a 413.
  for (int i = 0; i < 64; ++i) rec_->script.push_back(apm::sender::Error::Http(413, kTracesPath));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      AggregateMap aggregates;
      // Each thread has its own map and key; only the proxy and its sender are shared.
      aggregates.emplace("k" + std::to_string(t), WithTraces("t", 40));
      submitAggregatedTraces(*proxy_, "prod", aggregates);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(proxy_->traceBatchSizeAdjustment.load(), 15);
}

TEST_F(TraceBatching, ApplicationsShareBatchesInVisitOrder) {
  // Keys are visited in map order: "a" before "b".
  {
    AggregateMap aggregates;
    aggregates.emplace("a", WithTraces("a", 30));
    aggregates.emplace("b", WithTraces("b", 10));
    submitAggregatedTraces(*proxy_, "prod", aggregates);
    ASSERT_EQ(rec_->requests.size(), 2u);
    EXPECT_EQ(rec_->requests[0].parts, (std::map<std::string, std::vector<std::string>>{{"a", Uids("a", 1, 25)}}));
    // The 5 traces left of "a" wait for "b", and 5 + 10 = 15 stay under 25, so they go out
    // together at the end.
    EXPECT_EQ(rec_->requests[1].apps, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(rec_->requests[1].parts,
              (std::map<std::string, std::vector<std::string>>{{"a", Uids("a", 26, 30)}, {"b", Uids("b", 1, 10)}}));
  }
  rec_->requests.clear();
  {
    AggregateMap aggregates;
    aggregates.emplace("a", WithTraces("a", 10));
    aggregates.emplace("b", WithTraces("b", 30));
    submitAggregatedTraces(*proxy_, "prod", aggregates);
    ASSERT_EQ(rec_->requests.size(), 2u);
    EXPECT_EQ(rec_->requests[0].apps, (std::vector<std::string>{"a", "b"}));
    // The 10 left of "a" are topped up with the first 15 of "b" to a full 25; the other 15 of "b"
    // follow on their own.
    EXPECT_EQ(rec_->requests[0].parts,
              (std::map<std::string, std::vector<std::string>>{{"a", Uids("a", 1, 10)}, {"b", Uids("b", 1, 15)}}));
    EXPECT_EQ(rec_->requests[1].parts, (std::map<std::string, std::vector<std::string>>{{"b", Uids("b", 16, 30)}}));
  }
  rec_->requests.clear();
  {
    // 12 left by a batch size of 25, then an application of batch size 10
    // with 4 traces: the 12 leave first, then the 4.
    CacheBatchSizes(proxy_->configs, "web-1", {{"b", 10}});
    AggregateMap aggregates;
    aggregates.emplace("a", WithTraces("a", 12));
    aggregates.emplace("b", WithTraces("b", 4));
    submitAggregatedTraces(*proxy_, "prod", aggregates);
    ASSERT_EQ(rec_->requests.size(), 2u);
    // 12 is already over the size of 10 for "b", so there is no room for a top-up.
    EXPECT_EQ(rec_->requests[0].parts, (std::map<std::string, std::vector<std::string>>{{"a", Uids("a", 1, 12)}}));
    EXPECT_EQ(rec_->requests[1].parts, (std::map<std::string, std::vector<std::string>>{{"b", Uids("b", 1, 4)}}));
  }
}

TEST_F(TraceBatching, AFailedBatchIsDroppedAndTheNextStartsFresh) {
  // The second of three batches fails: the third holds only its own traces,
  // and nothing of the failed one is sent again.
  rec_->script = {std::nullopt, apm::sender::Error::Transport("connection refused", false)};
  AggregateMap aggregates;
  aggregates.emplace("k", WithTraces("t", 60));
  submitAggregatedTraces(*proxy_, "prod", aggregates);
  // The failed batch is among the three, and the third is answered with success because the script
  // has run out.
  ASSERT_EQ(rec_->requests.size(), 3u);
  EXPECT_EQ(rec_->requests[2].apps, std::vector<std::string>{"k"});
  EXPECT_EQ(rec_->requests[2].parts.at("k"), Uids("t", 51, 60));

  // A failure at the top-up point: the rest of the application is still sent.
  rec_->requests.clear();
  // Fails the first request, which holds a1-a10 and the top-up b1-b15. Those 25 are lost, and the
  // next request names only "b".
  rec_->script = {apm::sender::Error::Transport("connection refused", false)};
  AggregateMap two;
  two.emplace("a", WithTraces("a", 10));
  two.emplace("b", WithTraces("b", 30));
  submitAggregatedTraces(*proxy_, "prod", two);
  ASSERT_EQ(rec_->requests.size(), 2u);
  EXPECT_EQ(rec_->requests[1].apps, std::vector<std::string>{"b"});
  EXPECT_EQ(rec_->requests[1].parts.at("b"), Uids("b", 16, 30));
  // Failed traces left in the batch would push a later request past 25.
  for (const auto& r : rec_->requests) EXPECT_LE(r.Traces(), 25u);
}

TEST_F(TraceBatching, OutgoingChunksAreLoggedButNotTheTopUp) {
  Config conf;
  conf.LogOutgoingPayloads = true;
  // The configuration is handed over at construction, so logging needs a new instance; this also
  // replaces rec_.
  Make(conf);
  AggregateMap aggregates;
  aggregates.emplace("a", WithTraces("a", 10));
  aggregates.emplace("b", WithTraces("b", 30));
  submitAggregatedTraces(*proxy_, "prod", aggregates);
  const std::string text = log_.Text();
  // Chunks: a1-a10, then b16-b30; the top-up b1-b15 is not logged.
  size_t lines = 0;
  for (size_t at = text.find("[outgoing] payload traces: "); at != std::string::npos;
       at = text.find("[outgoing] payload traces: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_NE(text.find(R"("uid":"a1")"), std::string::npos);
  EXPECT_NE(text.find(R"("uid":"b16")"), std::string::npos);
  // The closing quote keeps "b16" from matching "b1".
  EXPECT_EQ(text.find(R"("uid":"b1",)"), std::string::npos);
}

TEST_F(TraceBatching, EmptyAppsListIsWrittenAsAList) {
  TraceBatchMetadata md;
  md.Environment = "prod";
  // A list that was never filled must encode as [], not as null or a missing key.
  EXPECT_EQ(*apm::json::Encode(md), R"({"apps":[],"env":"prod"})");
}

}  // namespace
}  // namespace proxy
