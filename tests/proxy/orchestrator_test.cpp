/*
 * Checks how uploads become one submission per application and environment at each flush. In most
 * tests the task handlers and Flush are called directly on the test's thread, and a capture object
 * stands in for starting jobs and sending, so a result can be read as soon as the call returns. A
 * task of a known server is merged into the aggregate of its environment, one of an unknown server
 * is handed on as it is, and Flush turns the environments into delayed jobs whose submissions are
 * recorded. The last three tests go through the queues and the running thread instead, and have to
 * wait for their results.
 */
#include "proxy/orchestrator.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apm/util/codec.h"
#include "proxy/aggregates.h"
#include "proxy/config.h"
#include "proxy/config_cache.h"
#include "test_util.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;

// Builds a payload in the upload's own form, gzip and then Base64. Payload("key-a", 2, 1) holds a
// service "web" with 2 requests, which is read back as Count, and rtx 1, read back as
// ResponseTimeTargetExceededCount. The key is also the outer name in the JSON, and a payload whose
// name differs from its task's key is not merged.
std::string Payload(const std::string& key, int requests, int rtx) {
  std::string json = R"({")" + key + R"(":{"services":{"web":{"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-4,)" +
                     std::to_string(requests) + R"(]},"requests":)" + std::to_string(requests) + R"(,"rtx":)" +
                     std::to_string(rtx) + "}}}}";
  return apm::util::Base64Encode(apm::util::GzipCompress(json));
}

ServerRecord Server(const std::string& name, const std::string& env, int64_t requests) {
  auto md = std::make_shared<apm::records::AggregatedMeasurementsMap>();
  md->Server = name;
  md->Environment = env;
  md->Requests = requests;
  return md;
}

// The data goes into a shared constant string, so a forward can hold on to it after the task
// itself is gone.
std::unique_ptr<MeasurementsOrchestrationTask> Task(const std::string& key, std::string data, ServerRecord md) {
  auto t = std::make_unique<MeasurementsOrchestrationTask>();
  t->ApiKey = key;
  t->data = std::make_shared<const std::string>(std::move(data));
  t->Metadata = std::move(md);
  return t;
}

// What the orchestrator handed out, captured instead of sent.
struct Captured {
  struct Submission {
    std::chrono::milliseconds delay;
    std::string environment;
    ServerMap servers;
    AggregateMap aggregates;
  };
  struct NewServer {
    std::string apiKey, data;
    apm::records::AggregatedMeasurementsMap metadata;
  };
  // The servers the backend knows, and the counters of the summary line.
  ConfigCache configs;
  ProxyDebugInfo debugInfo;
  // An entry without content is enough to make a server known. With an empty list each server
  // counts as new.
  void SetKnown(std::initializer_list<const char*> servers) {
    for (const char* s : servers) configs.Store(s, {});
  }

  std::mutex mu;
  std::vector<Submission> submissions;
  std::vector<NewServer> newServers;
  // One delay per job run so far. The last one belongs to the job now running, which is how a
  // submission learns its delay.
  std::vector<std::chrono::milliseconds> pendingDelays;

  // The callbacks keep a pointer to this object, so it has to outlive the orchestrator that uses
  // them; the tests declare it first for that reason.
  OrchestratorOptions Options() {
    OrchestratorOptions o;
    // Jobs run at once on the caller's thread, with their delay noted.
    o.start = [this](OrchestratorOptions::Jobs jobs) {
      for (auto& [delay, job] : jobs) {
        {
          // The lock ends before the job runs. The job calls submit on the same thread, which
          // locks mu again, and a std::mutex must not be locked twice by one thread.
          std::lock_guard lk(mu);
          pendingDelays.push_back(delay);
        }
        // A job has two steps: calling it makes the submission and returns the sending step, which
        // is then called with an empty slot.
        job()({});
      }
    };
    o.submit = [this](const std::string& env, ServerMap servers, AggregateMap aggregates, Held) -> Job {
      std::lock_guard lk(mu);
      submissions.push_back({pendingDelays.back(), env, std::move(servers), std::move(aggregates)});
      return [](TaskStarter::Slot) {};
    };
    o.submitNewServer = [this](const std::string& key, std::shared_ptr<const std::string> data, ServerRecord md, Held,
                               TaskStarter::Slot) {
      std::lock_guard lk(mu);
      // Data and record are copied by value, so a test can look at them after the task has been
      // destroyed.
      newServers.push_back({key, *data, *md});
    };
    return o;
  }
};

// Throws if the key or service is missing, but follows the aggregate's pointer unchecked. An
// environment that merged nothing since the last flush has a null aggregate and must not be passed
// here.
const apm::model::AggregatedService& Service(const AggregateMap& aggregates, const std::string& key,
                                             const std::string& service) {
  return *aggregates.at(key)->Services->at(service);
}

TEST(Orchestrator, KnownServersAreMergedAndSubmittedOncePerEnvironment) {
  testutil::CapturedLog log;
  Captured cap;
  cap.SetKnown({"web1", "web2"});
  Orchestrator o(cap.Options(), cap.configs, cap.debugInfo);
  // The task is a temporary that dies with this statement, so whatever the orchestrator keeps of
  // it must be copied or shared during the call.
  o.ProcessMeasurementsOrchestrationTask(*Task("key-a", Payload("key-a", 2, 1), Server("web1", "prod", 10)));
  o.ProcessMeasurementsOrchestrationTask(*Task("key-a", Payload("key-a", 3, 2), Server("web1", "prod", 11)));
  o.ProcessMeasurementsOrchestrationTask(*Task("key-a", Payload("key-a", 5, 0), Server("web2", "prod", 7)));
  o.ProcessMeasurementsOrchestrationTask(*Task("key-a", Payload("key-a", 4, 4), Server("web1", "stage", 1)));
  o.Flush();

  ASSERT_EQ(cap.submissions.size(), 2u);
  EXPECT_TRUE(cap.newServers.empty());
  // Submissions come in no fixed order, so they are looked up by environment.
  std::map<std::string, Captured::Submission*> byEnv;
  for (auto& s : cap.submissions) byEnv[s.environment] = &s;
  auto& prod = *byEnv.at("prod");
  ASSERT_EQ(prod.servers.size(), 2u);
  EXPECT_EQ(prod.servers.at("web1")->Requests, 11);  // the later upload of the server
  // Counts add up over uploads and servers, 2 + 3 + 5 = 10, and so do the exceeded ones, 1 + 2 + 0
  // = 3. The upload for "stage" stays out of both.
  EXPECT_EQ(Service(prod.aggregates, "key-a", "web").Count, 10);
  EXPECT_EQ(Service(prod.aggregates, "key-a", "web").ResponseTimeTargetExceededCount, 3);
  EXPECT_EQ(Service(byEnv.at("stage")->aggregates, "key-a", "web").Count, 4);

  EXPECT_NE(log.Text().find("incoming-measurements application=API_KEY_TOO_SHORT server=web1 env=prod requests=10\n"),
            std::string::npos);
  // servers=3 counts web1 twice, once per environment. The requests come from the latest record of
  // each server: 11 for web1 and 7 for web2 in prod, 1 for web1 in stage, 19 in all; the replaced
  // 10 is not added.
  EXPECT_NE(log.Text().find("submit-aggregations applications=1 environments=2 servers=3 requests=19 "),
            std::string::npos)
      << log.Text();

  // The next minute starts empty, and every environment is submitted again.
  o.Flush();
  ASSERT_EQ(cap.submissions.size(), 4u);
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_TRUE(cap.submissions[i].servers.empty());
    ASSERT_EQ(cap.submissions[i].aggregates.size(), 1u);
    // at() would throw if the application were gone, so this shows both that the key is still
    // there and that nothing is attached to it.
    EXPECT_EQ(cap.submissions[i].aggregates.at("key-a"), nullptr);  // a fresh aggregate
  }
  EXPECT_NE(log.Text().find("submit-aggregations applications=1 environments=2 servers=0 requests=0 "),
            std::string::npos);
}

TEST(Orchestrator, NewServerIsForwardedUndecodedAndItsEnvironmentJoinsTheFlush) {
  testutil::CapturedLog log;
  Captured cap;
  cap.SetKnown({});
  Orchestrator o(cap.Options(), cap.configs, cap.debugInfo);
  const std::string raw = "not even base64, passed on as it is";
  // Data that could not be decoded makes sure the forward does not try: it has to come out byte
  // for byte as it went in.
  o.ProcessMeasurementsOrchestrationTask(*Task("key-a", raw, Server("fresh", "prod", 3)));
  ASSERT_EQ(cap.newServers.size(), 1u);
  EXPECT_EQ(cap.newServers[0].apiKey, "key-a");
  EXPECT_EQ(cap.newServers[0].data, raw);
  EXPECT_EQ(cap.newServers[0].metadata.Server, "fresh");
  EXPECT_NE(log.Text().find("incoming-measurements-new-server application=API_KEY_TOO_SHORT server=fresh env=prod "
                            "requests=3\n"),
            std::string::npos);

  o.Flush();
  ASSERT_EQ(cap.submissions.size(), 1u);
  EXPECT_EQ(cap.submissions[0].environment, "prod");
  EXPECT_TRUE(cap.submissions[0].servers.empty());
  // The forward merged nothing, but it made the environment known, so the flush submits it with a
  // null aggregate.
  EXPECT_EQ(cap.submissions[0].aggregates.at("key-a"), nullptr);
}

TEST(Orchestrator, UndecodablePayloadLeavesTheAggregateButKeepsTheServer) {
  testutil::CapturedLog log;
  Captured cap;
  cap.SetKnown({"web1", "web2"});
  Orchestrator o(cap.Options(), cap.configs, cap.debugInfo);
  o.ProcessMeasurementsOrchestrationTask(*Task("key-a", Payload("key-a", 2, 0), Server("web1", "prod", 2)));
  // Three ways to fail, each at a later stage: text that is not Base64, a sound payload that lacks
  // the task's key, and the right key with an array where an object belongs. None may change the
  // count of 2 merged before.
  for (std::string bad : {std::string("%%%"), Payload("other-key", 9, 9),
                          apm::util::Base64Encode(apm::util::GzipCompress("{\"key-a\":[]}"))})
    o.ProcessMeasurementsOrchestrationTask(*Task("key-a", bad, Server("web2", "prod", 9)));
  o.Flush();
  ASSERT_EQ(cap.submissions.size(), 1u);
  EXPECT_EQ(Service(cap.submissions[0].aggregates, "key-a", "web").Count, 2);
  // The record of the server comes from the metadata, which was readable, so it is submitted in
  // spite of the bad data.
  EXPECT_EQ(cap.submissions[0].servers.count("web2"), 1u);
}

TEST(Orchestrator, FlushStartsSubmissionsFiftyMillisecondsApart) {
  testutil::CapturedLog log;
  Captured cap;
  cap.SetKnown({"web1"});
  Orchestrator o(cap.Options(), cap.configs, cap.debugInfo);
  o.ProcessMeasurementsOrchestrationTask(*Task("key-a", Payload("key-a", 1, 0), Server("web1", "a", 1)));
  o.ProcessMeasurementsOrchestrationTask(*Task("key-a", Payload("key-a", 1, 0), Server("web1", "b", 1)));
  o.ProcessMeasurementsOrchestrationTask(*Task("key-b", Payload("key-b", 1, 0), Server("web1", "a", 1)));
  o.Flush();
  // Two environments under key-a and one under key-b make three submissions. Which gets which
  // delay is not fixed, so the delays are compared as a multiset.
  std::multiset<int64_t> delays;
  for (auto& s : cap.submissions) delays.insert(s.delay.count());
  EXPECT_EQ(delays, (std::multiset<int64_t>{0, 50, 100}));
}

// A large fleet's submissions still start within the first half of the
// minute: past 600 environments the 50 ms step shrinks to share 30 s.
TEST(Orchestrator, FlushSpreadsSubmissionsOverAtMostHalfTheMinute) {
  testutil::CapturedLog log;
  // Submission i of n starts at i * 50 ms while n is at most 600, and at i * 30000 / n, rounded
  // down, beyond that. For 100 the last is 99 * 50 = 4950; for 601 it is 600 * 30000 / 601 =
  // 29950; for 10000 it is 9999 * 3 = 29997.
  struct Case {
    size_t environments;
    int64_t last;  // the last start delay, ms
  } cases[] = {{1, 0}, {100, 4950}, {600, 29950}, {601, 29950}, {10000, 29997}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environments);
    Captured cap;
    Orchestrator o(cap.Options(), cap.configs, cap.debugInfo);
    // Environments spread over a few applications, as a fleet's are.
    for (size_t i = 0; i < c.environments; ++i)
      o.Applications["key-" + std::to_string(i % 7)].Environments["env-" + std::to_string(i)];
    // The environments above were made by indexing alone, with no upload behind them. Each is
    // still submitted, which lets the schedule be tested for 10000 of them without encoding
    // payloads.
    o.Flush();
    ASSERT_EQ(cap.submissions.size(), c.environments);
    std::vector<int64_t> delays;
    for (auto& s : cap.submissions) delays.push_back(s.delay.count());
    std::sort(delays.begin(), delays.end());
    EXPECT_EQ(delays.front(), 0);
    EXPECT_EQ(delays.back(), c.last);
    for (size_t i = 1; i < delays.size(); ++i) {
      EXPECT_LE(delays[i] - delays[i - 1], 50) << i;
      // Evenly spread: none start together while the window has a
      // millisecond for each.
      EXPECT_GT(delays[i], delays[i - 1]) << i;
    }
  }
}

// A short tick (tests) gets a window of half of it.
TEST(Orchestrator, SubmissionWindowIsAtMostHalfTheTick) {
  testutil::CapturedLog log;
  Captured cap;
  OrchestratorOptions options = cap.Options();
  // Half of this tick is 500 ms. Twenty submissions at 50 ms would need 950, so the step shrinks
  // to 25 and the last one starts at 475.
  options.tick = 1000ms;
  Orchestrator o(options, cap.configs, cap.debugInfo);
  for (int i = 0; i < 20; ++i) o.Applications["key"].Environments["env-" + std::to_string(i)];
  o.Flush();
  int64_t last = 0;
  for (auto& s : cap.submissions) last = std::max<int64_t>(last, s.delay.count());
  EXPECT_EQ(last, 19 * 500 / 20);
}

// A task handed back by a failed forward is merged although the backend
// does not know its server yet, and its server joins the minute's metadata.
TEST(Orchestrator, TaskOfAFailedForwardIsMergedAsIfKnown) {
  testutil::CapturedLog log;
  Captured cap;
  Orchestrator o(cap.Options(), cap.configs, cap.debugInfo);
  auto task = Task("key-a", Payload("key-a", 7, 0), Server("fresh", "prod", 7));
  // The server is not in the cache, so this flag alone decides between merging and forwarding.
  // Without it a failing forward could send the same task round again and again.
  task->forwardFailed = true;
  o.ProcessMeasurementsOrchestrationTask(*task);
  EXPECT_TRUE(cap.newServers.empty()) << "not forwarded again";
  o.Flush();
  ASSERT_EQ(cap.submissions.size(), 1u);
  EXPECT_EQ(cap.submissions[0].servers.count("fresh"), 1u);
  EXPECT_EQ(Service(cap.submissions[0].aggregates, "key-a", "web").Count, 7);
}

TEST(Orchestrator, TraceTasksAppendTheirTracesWithoutNulls) {
  testutil::CapturedLog log;
  Captured cap;
  Orchestrator o(cap.Options(), cap.configs, cap.debugInfo);
  auto md = std::make_shared<apm::records::TraceMetadata>();
  md->Server = "web1";
  md->Environment = "prod";
  auto task = [&](std::string json) {
    auto t = std::make_unique<TracesOrchestrationTask>();
    t->ApiKey = "key-a";
    t->data = std::make_shared<const std::string>(apm::util::Base64Encode(apm::util::GzipCompress(json)));
    t->Metadata = md;
    return t;
  };
  // The null between the two traces is skipped, a payload that is null as a whole adds nothing,
  // and the broken one leaves the earlier traces alone, so 2 remain. No server was made known
  // beforehand: traces are merged all the same.
  o.ProcessTracesOrchestrationTask(*task(R"([{"id":"t1"},null,{"id":"t2"}])"));
  o.ProcessTracesOrchestrationTask(*task("null"));
  o.ProcessTracesOrchestrationTask(*task("[{"));  // dropped whole
  o.Flush();
  ASSERT_EQ(cap.submissions.size(), 1u);
  ASSERT_NE(cap.submissions[0].aggregates.at("key-a"), nullptr);
  EXPECT_EQ(cap.submissions[0].aggregates.at("key-a")->traces.size(), 2u);
  EXPECT_NE(log.Text().find("incoming-traces application=API_KEY_TOO_SHORT server=web1 env=prod\n"), std::string::npos);
}

// Names from an upload's metadata reach log lines with their control bytes
// escaped: a line break in them cannot start a forged line of its own.
TEST(Orchestrator, NamesFromUploadsCannotSplitLogLines) {
  testutil::CapturedLog log;
  Captured cap;
  // The cache holds the name with its raw line break, so the upload counts as known and takes the
  // path that logs "incoming-measurements".
  cap.SetKnown({"web1\n2025/01/01 00:00:00 forged"});
  Orchestrator o(cap.Options(), cap.configs, cap.debugInfo);
  o.ProcessMeasurementsOrchestrationTask(
      *Task("key-a", Payload("key-a", 1, 0), Server("web1\n2025/01/01 00:00:00 forged", "prod\r", 1)));
  // The doubled backslashes expect a visible \n and \r in the log; the final \n is the real end of
  // the line.
  EXPECT_NE(log.Text().find("server=web1\\n2025/01/01 00:00:00 forged env=prod\\r requests=1\n"), std::string::npos)
      << log.Text();
  EXPECT_EQ(log.Text().find("\n2025/01/01 00:00:00 forged"), std::string::npos);
}

// Traces are held up to a bound in bytes that counts the current minute's and
// those of submissions not yet ended (a slow backend keeps them for minutes):
// past it they are dropped and counted in one line at the flush, and a
// submission that ends gives its bytes back.
TEST(Orchestrator, TracesPastTheBoundAreDroppedUntilSubmissionsGiveTheirsBack) {
  testutil::CapturedLog log;
  Captured cap;
  OrchestratorOptions options = cap.Options();
  options.maxHeldTraceBytes = 1;  // the first trace reaches it
  // The minute's jobs wait here, as behind a slow backend, until run.
  OrchestratorOptions::Jobs pending;
  // Moved aside without being run, so the submissions of a flush remain open until runPending.
  options.start = [&](OrchestratorOptions::Jobs jobs) {
    for (auto& j : jobs) pending.push_back(std::move(j));
  };
  const auto runPending = [&] {
    for (auto& [delay, job] : pending) {
      // The captured submit reads the last delay, which the replaced start would have noted;
      // without this line it would read from an empty vector.
      cap.pendingDelays.push_back(delay);
      job()({});
    }
    pending.clear();  // the jobs end
  };
  Orchestrator o(std::move(options), cap.configs, cap.debugInfo);
  auto md = std::make_shared<apm::records::TraceMetadata>();
  md->Server = "web1";
  md->Environment = "prod";
  auto task = [&](std::string key, std::string json) {
    auto t = std::make_unique<TracesOrchestrationTask>();
    t->ApiKey = std::move(key);
    t->data = std::make_shared<const std::string>(apm::util::Base64Encode(apm::util::GzipCompress(json)));
    t->Metadata = md;
    return t;
  };
  // One submission per application and environment, in no fixed order.
  const auto held = [&](const char* key) {
    // Sums over the submissions of all flushes so far, since the capture is not cleared between
    // them. Null aggregates are passed over.
    size_t n = 0;
    for (const auto& sub : cap.submissions)
      if (auto it = sub.aggregates.find(key); it != sub.aggregates.end() && it->second) n += it->second->traces.size();
    return n;
  };

  // With a bound of one byte t1 is still accepted and reaches it. t2 and t3 come after and are
  // dropped, although t3 belongs to another application: the bound is shared by all of them.
  o.ProcessTracesOrchestrationTask(*task("key-a", R"([{"id":"t1"},{"id":"t2"}])"));
  o.ProcessTracesOrchestrationTask(*task("key-b", R"([{"id":"t3"}])"));
  o.Flush();
  EXPECT_NE(log.Text().find("dropped 2 traces of the minute: "), std::string::npos) << log.Text();
  // The first minute's submissions have not ended: the next minute's trace
  // finds the bound still reached.
  o.ProcessTracesOrchestrationTask(*task("key-b", R"([{"id":"t4"}])"));
  // Run after t4 was offered. Done before, it would have given back the bytes of t1, and t4 would
  // have been kept.
  runPending();
  EXPECT_EQ(held("key-a"), 1u);
  EXPECT_EQ(held("key-b"), 0u);
  o.Flush();
  EXPECT_NE(log.Text().find("dropped 1 traces of the minute: "), std::string::npos) << log.Text();
  runPending();
  EXPECT_EQ(held("key-b"), 0u);
  // Every submission has ended: traces are held again.
  o.ProcessTracesOrchestrationTask(*task("key-b", R"([{"id":"t5"}])"));
  o.Flush();
  runPending();
  // The 1 is t5 alone, since t3 and t4 were dropped for good and do not return once there is room.
  EXPECT_EQ(held("key-b"), 1u);
}

TEST(Orchestrator, FullQueueMakesTheProducerWaitAndLosesNothing) {
  testutil::CapturedLog log;
  Captured cap;
  cap.SetKnown({"web1"});
  OrchestratorOptions options = cap.Options();
  options.tick = 300ms;
  Orchestrator o(std::move(options), cap.configs, cap.debugInfo);
  const std::string payload = Payload("key-a", 1, 0);
  // Fills the queue to the brim before anything takes from it. One task more on this thread would
  // block the test for good, which is why the next is sent from a thread of its own.
  for (size_t i = 0; i < Orchestrator::kQueueCapacity; ++i)
    o.SendMeasurements(Task("key-a", payload, Server("web1", "prod", 1)));
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    o.SendMeasurements(Task("key-a", payload, Server("web1", "prod", 1)));
    sent = true;
  });
  // That a call does not return can only be watched for a while; 200 ms gives the producer ample
  // time to reach the full queue.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sent.load());  // the 101st waits while nothing is taken
  o.Start();
  producer.join();
  EXPECT_TRUE(sent.load());
  // Every task is merged: the minutes' submissions carry one request each.
  auto merged = [&] {
    // The orchestrator's thread is adding submissions by now, so the lock is needed here, unlike
    // in the tests that flush on their own thread.
    std::lock_guard lk(cap.mu);
    int64_t n = 0;
    for (const auto& s : cap.submissions) {
      auto it = s.aggregates.find("key-a");
      if (it == s.aggregates.end() || !it->second || !it->second->Services) continue;
      if (auto web = it->second->Services->find("web"); web != it->second->Services->end() && web->second)
        n += web->second->Count;
    }
    return n;
  };
  // The tasks may be spread over several ticks of 300 ms, so the counts of all submissions are
  // summed, for up to 10 s. The 101 is a full queue of 100 plus the task that had to wait.
  for (int i = 0; i < 1000 && merged() < 101; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(merged(), 101);
}

TEST(Orchestrator, ReadyQueuesAreTakenInRandomOrder) {
  testutil::CapturedLog log;
  Captured cap;
  cap.SetKnown({"web1"});
  Orchestrator o(cap.Options(), cap.configs, cap.debugInfo);
  auto md = std::make_shared<apm::records::TraceMetadata>();
  const std::string traces = apm::util::Base64Encode(apm::util::GzipCompress("[]"));
  const std::string payload = Payload("key-a", 1, 0);
  // Forty of each kind stay below the queue's capacity, so no send blocks although the
  // orchestrator has not been started.
  for (int i = 0; i < 40; ++i) {
    o.SendMeasurements(Task("key-a", payload, Server("web1", "prod", 1)));
    auto t = std::make_unique<TracesOrchestrationTask>();
    t->ApiKey = "key-a";
    t->data = std::make_shared<const std::string>(traces);
    t->Metadata = md;
    o.SendTraces(std::move(t));
  }
  o.Start();
  auto lines = [&] {
    std::string text = log.Text();
    return std::count(text.begin(), text.end(), '\n');
  };
  // Waits up to 3 s for 80 lines, one for each task of either kind.
  for (int i = 0; i < 300 && lines() < 80; ++i) std::this_thread::sleep_for(10ms);
  // With both queues full the first twenty picks are not all from one queue
  // (a fixed preference would make them so; chance alone about 2 in 10^6).
  std::string text = log.Text();
  std::vector<char> order;
  // "incoming-" has 9 characters, so the one after it tells incoming-measurements from
  // incoming-traces. Stepping at forward keeps find from returning the same match again.
  for (size_t at = 0; (at = text.find("incoming-", at)) != std::string::npos; ++at)
    order.push_back(text[at + 9]);  // 'm' or 't'
  ASSERT_GE(order.size(), 20u);
  // Twenty picks cannot use up a queue of forty, so both were ready at each of them. If each pick
  // is even, all twenty fall on one given queue with a chance of 1 in 2^20, doubled because there
  // are two.
  int traceCount = static_cast<int>(std::count(order.begin(), order.begin() + 20, 't'));
  EXPECT_GT(traceCount, 0);
  EXPECT_LT(traceCount, 20);
}

TEST(Orchestrator, FirstTickComesOneIntervalAfterTheStart) {
  testutil::CapturedLog log;
  Captured cap;
  OrchestratorOptions options = cap.Options();
  options.tick = 300ms;
  Orchestrator o(std::move(options), cap.configs, cap.debugInfo);
  // Taken before Start, so the time measured below cannot come out shorter than the interval
  // itself; the 290 leaves some slack for timer rounding.
  const auto started = std::chrono::steady_clock::now();
  o.Start();
  auto flushes = [&] {
    std::string t = log.Text();
    size_t n = 0;
    for (size_t at = 0; (at = t.find("submit-aggregations", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  while (flushes() == 0 && std::chrono::steady_clock::now() - started < 5s) std::this_thread::sleep_for(5ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);
  // Exactly one line so soon after the first interval: a flush made right at the start would have
  // ended the wait early and failed the time check above.
  EXPECT_EQ(flushes(), 1u);
}

}  // namespace
}  // namespace proxy
