/*
 * Follows monitoring data from server records and aggregates to the multipart request the backend
 * receives, and on to the answer that fills the configuration cache. A test adjusts conf_ and
 * calls Use before anything calls P, because P builds the instance once from what it finds then.
 * RunSubmission hands the work to the instance's starter and waits for it to finish, after which
 * Submissions reads back what the backend recorded. Whether the certificate still has to be sent
 * is remembered in the instance, across submissions.
 */
#include "proxy/submission.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "apm/sender/harness.h"
#include "apm/sender/sender.h"
#include "apm/util/codec.h"
#include "fake_sender.h"
#include "proxy/instance.h"
#include "proxy/metadata.h"
#include "proxy/payload_decode.h"
#include "test_util.h"

namespace proxy {
namespace {

using apm::sender::testing::BackendSim;
using apm::sender::testing::LogFile;
using namespace std::chrono_literals;

// Just a name and an environment. Tests that need more set it through the shared pointer before
// passing the record on.
ServerRecord Server(const std::string& name, const std::string& env) {
  auto md = std::make_shared<apm::records::AggregatedMeasurementsMap>();
  md->Server = name;
  md->Environment = env;
  return md;
}

// An instance of the proxy whose sender reaches a backend of the test's own,
// and a certificate file.
class SubmissionTest : public ::testing::Test {
 protected:
  // Gives the instance a certificate file that can be read. A test that wants it missing changes
  // conf_.CertFile before the first call of P.
  void SetUp() override {
    conf_.Hostname = "proxy-host";
    conf_.CertFile = dir_ / "proxy.crt";
    testutil::WriteFile(conf_.CertFile, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  }
  // The instance, made at first use from conf_ and the sender of Use (without
  // one, a recorder that reaches no backend).
  Instance& P() {
    // The sender is moved into the instance, so a Use or a change to conf_ after this point has no
    // effect on it.
    if (!proxy_) {
      proxy_ =
          std::make_unique<Instance>(conf_, sender_ ? std::move(sender_) : std::make_unique<testutil::FakeSender>());
      // Fixed values in place of those of the machine and build, so the metadata can be compared
      // exactly.
      proxy_->platformOs = "Debian GNU/Linux 12";
      proxy_->debugInfo.ProxyVersion = "0.5.12";
      proxy_->debugInfo.ProxyStartupTime = 1700000000;
    }
    return *proxy_;
  }
  void Use(BackendSim& sim) {
    conf_.ProfilerAddr = sim.url();
    apm::sender::SenderOptions options;
    // Retries within a request happen at once, so a failing backend does not slow the tests.
    options.retryWait = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };
    auto made =
        apm::sender::NewHttpSender(sim.url(), "Quorvane Proxy (cp) 0.5.12", "", sim.certFile(), false, false, false,
                                   senderLog_, apm::sender::HttpRetryMechanism::RetryMechanismInline, options);
    ASSERT_TRUE(made.has_value());
    sender_ = std::move(*made);
  }

  // Before the sender log goes.
  void TearDown() override { proxy_.reset(); }

  // Runs a submission as the orchestrator does, on the instance's starter, and
  // waits until its answer has been handled.
  template <typename F>
  void RunSubmission(F submit) {
    // The slot stands for the submission from its start until the answer has been handled.
    // WaitIdle therefore returns after the configuration cache has been filled, and tests may look
    // there straight away. The callable is copied into the task and may hold references to a
    // test's locals, which stay alive during the wait.
    Instance& proxy = P();
    proxy.submissionStarter.Start(0ms, [&proxy, submit](TaskStarter::Slot slot) { submit(proxy, std::move(slot)); });
    ASSERT_TRUE(proxy.submissionStarter.WaitIdle(30s));
  }

  Config conf_;
  std::unique_ptr<apm::sender::Sender> sender_;
  std::unique_ptr<Instance> proxy_;

  // The recorded submissions' fields: name to raw text, and name to decoded text.
  struct Fields {
    // The decoded map has an entry only for the parts the backend could decode, so a lookup there
    // with at() also checks that decoding worked.
    std::map<std::string, std::string> raw, decoded;
  };
  static std::vector<Fields> Submissions(BackendSim& sim) {
    std::vector<Fields> out;
    for (auto request : sim.requests().get_array()) {
      // Requests to other paths are passed over, so tests count submissions alone.
      if (std::string_view(request["path"].get_string()) != kSubmissionPath) continue;
      Fields f;
      for (auto field : request["multipart"].get_array()) {
        // Copied into strings, because simdjson's views point into a document that the returned
        // fields should not depend on.
        std::string name(field["name"].get_string().value());
        f.raw[name] = std::string(field["raw"].get_string().value());
        if (field["decoded"].is_string()) f.decoded[name] = std::string(field["decoded"].get_string().value());
      }
      out.push_back(std::move(f));
    }
    return out;
  }

  testutil::TempDir dir_;
  testutil::CapturedLog log_;
  // A simdjson parser holds one document at a time: the next parse with it invalidates elements of
  // the one before. Tests finish reading the metadata before they parse an application's part.
  simdjson::dom::parser parser_;

 private:
  LogFile senderLogFile_;
  apm::util::Logger senderLog_{senderLogFile_.fd(), "sender: "};
};

// Builds an aggregate for the key "k" by way of the real decoder, not by filling in the model. The
// argument becomes both the request count and the last histogram value, so Decoded(5) gives 5
// requests beside a fixed rtx of 2.
std::unique_ptr<apm::model::AggregatedMeasurements> Decoded(int requests) {
  std::string json = R"({"k":{"services":{"web":{"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-4,)" +
                     std::to_string(requests) + R"(]},"requests":)" + std::to_string(requests) + R"(,"rtx":2}}}})";
  auto d = decodePayload("k", apm::util::Base64Encode(apm::util::GzipCompress(json)));
  EXPECT_TRUE(d.has_value());
  // A failed decode has been recorded by the expectation above. Returning null avoids reading a
  // value that is not there.
  return d ? std::move(*d) : nullptr;
}

TEST_F(SubmissionTest, SubmissionCarriesMetadataAndTheEncodedAggregateAndCachesTheAnswer) {
  BackendSim sim;
  Use(sim);
  ServerMap servers{{"web1", Server("web1", "prod")}, {"web2", Server("web2", "prod")}};
  AggregateMap aggregates;
  aggregates.emplace("k", Decoded(5));
  // As the minute's flush does: encoded and compressed at once, the
  // aggregates freed, and sent later.
  Job send = prepareAggregations(P(), "prod", std::move(servers), std::move(aggregates));
  // Preparing must not send anything. The returned job does that, once it is given a slot.
  EXPECT_EQ(sim.requests().get_array().size(), 0u);
  RunSubmission([&](Instance&, TaskStarter::Slot slot) { send(std::move(slot)); });

  auto subs = Submissions(sim);
  ASSERT_EQ(subs.size(), 1u);
  auto md = parser_.parse(subs[0].raw.at("metadata")).value();
  EXPECT_EQ(simdjson::to_string(md["upstream_apps"]), R"(["k"])");
  // The type is 2 because no record bears the proxy's own host name. With such a record it is 3,
  // as a later test shows.
  EXPECT_EQ(int64_t(md["server_type"]), 2);
  EXPECT_EQ(std::string_view(md["server"]), "proxy-host");
  EXPECT_EQ(std::string_view(md["env"]), "prod");
  EXPECT_EQ(md["upstream_servers"].get_object().size(), 2u);
  EXPECT_FALSE(std::string_view(md["certificate"]).empty());

  // The application's part: {key: aggregate} with histograms exported.
  auto part = parser_.parse(subs[0].decoded.at("k")).value();
  EXPECT_EQ(int64_t(part["k"]["services"]["web"]["requests"]), 5);
  EXPECT_EQ(int64_t(part["k"]["services"]["web"]["rtx"]), 2);
  EXPECT_TRUE(part["k"]["services"]["web"]["histogram"].is_object());

  // The backend's answer names both servers (and the proxy): cached with 60.
  for (const char* s : {"web1", "web2"}) {
    // Neither server asked for its configuration. Both entries come from the answer to this one
    // submission.
    auto cfg = P().configs.cachedConfig(s);
    ASSERT_NE(cfg, nullptr) << s;
    EXPECT_EQ(cfg->SubmitInterval, 60);
  }
}

TEST_F(SubmissionTest, CertificateTravelsUntilASubmissionCarryingItSucceeds) {
  BackendSim sim;
  Use(sim);
  // The script covers one request, so the first submission is refused and the later two get the
  // default answer.
  sim.script(R"([{"path": "/api/performance/proxy", "status": 400, "body": "no"}])");
  for (int i = 0; i < 3; ++i) {
    RunSubmission(
        [](Instance& proxy, TaskStarter::Slot slot) { submitAggregations(proxy, "prod", {}, {}, 0, std::move(slot)); });
  }
  auto subs = Submissions(sim);
  // Three runs give three recorded requests, so the sender does not retry a 400 by itself. The
  // second certificate comes from the second run.
  ASSERT_EQ(subs.size(), 3u);
  auto cert = [&](size_t i) {
    auto md = parser_.parse(subs[i].raw.at("metadata")).value();
    // Looks at whether the member is there at all. A certificate that was already accepted is left
    // out, not sent empty.
    return md["certificate"].error() == simdjson::SUCCESS;
  };
  EXPECT_TRUE(cert(0));  // refused by the backend
  EXPECT_TRUE(cert(1));  // so sent again, and accepted
  EXPECT_FALSE(cert(2));
  EXPECT_NE(log_.Text().find("failed to send monitoring data with 0 entries to quorvane backend due to error: "),
            std::string::npos);
}

TEST_F(SubmissionTest, UnreadableCertificateIsLoggedAndLeftOut) {
  conf_.CertFile = dir_ / "missing.crt";
  ServerMap servers;
  Metadata md = newMetadata(P(), "prod", servers, {});
  EXPECT_TRUE(md.Certificate.empty());
  EXPECT_NE(log_.Text().find("Could not read certificate file to send it to backend: open " + conf_.CertFile),
            std::string::npos);
  // The flag must stay unset, since no certificate has reached the backend and a later submission
  // still has to carry it.
  EXPECT_FALSE(P().sentCert.load());
}

// Two halves: first no record matches the proxy's host name, so the proxy describes itself. Then
// one does, and that record supplies the environment, applications, revision and daemon figures.
TEST_F(SubmissionTest, MetadataPresentsTheProxyAsItsOwnHostsServer) {
  P().debugInfo.MonitoringPayloads = 7;
  {
    ServerMap servers{{"web1", Server("web1", "prod")}, {"PROXY-HOST", Server("PROXY-HOST", "prod")}};
    Metadata md = newMetadata(P(), "prod", servers, {"a", "b"});
    auto json = apm::json::Encode(md);
    ASSERT_TRUE(json.has_value());
    auto doc = parser_.parse(*json).value();
    EXPECT_EQ(int64_t(doc["server_type"]), 2);
    // Null and not an empty list, as no daemon's record for this host exists to supply one.
    EXPECT_TRUE(doc["apps"].is_null());
    EXPECT_EQ(int64_t(doc["lastRev"]), 0);
    EXPECT_EQ(simdjson::to_string(doc["vars"]),
              R"({"arch":"amd64","cpu":")" + std::to_string(StartupCpuCount()) + R"(","os":"Debian GNU/Linux 12"})");
    EXPECT_EQ(doc["upstream_servers"].get_object().size(), 2u);  // letter case differs: not the own host
    // One flat debug object: the proxy's members first, then the daemon's, all zero.
    auto debug = doc["debug"].get_object().value();
    EXPECT_EQ(std::string_view(debug["proxy_version"]), "0.5.12");
    EXPECT_EQ(int64_t(debug["proxy_monitoring_payloads"]), 7);
    EXPECT_EQ(int64_t(debug["proxy_applications_total"]), 2);
    // This is the daemon's start time. The proxy's own, 1700000000 as set in P, does not show up
    // under this name.
    EXPECT_EQ(int64_t(debug["startup_time"]), 0);
    EXPECT_EQ(std::string_view(debug.begin().key()), "proxy_applications_total");
  }
  {
    // The environment differs from the "prod" passed to newMetadata, which shows that the record's
    // value wins.
    auto own = Server("proxy-host", "staging");
    // The os entry replaces the proxy's own platform name, and php is added. The arch value, which
    // the record lacks, is still present in the result.
    own->Variables.emplace(std::map<std::string, std::string>{{"os", "Alpine"}, {"php", "8.3"}});
    own->Apps.emplace(std::vector<std::string>{"a"});
    own->LastRevision = 42;
    own->DebugInfo.StartupTime = 99;
    ServerMap servers{{"web1", Server("web1", "prod")}, {"proxy-host", own}};
    Metadata md = newMetadata(P(), "prod", servers, {"a"});
    auto doc = parser_.parse(*apm::json::Encode(md)).value();
    EXPECT_EQ(int64_t(doc["server_type"]), 3);
    EXPECT_EQ(std::string_view(doc["env"]), "staging");
    EXPECT_EQ(simdjson::to_string(doc["apps"]), R"(["a"])");
    EXPECT_EQ(int64_t(doc["lastRev"]), 42);
    EXPECT_EQ(std::string_view(doc["vars"]["os"]), "Alpine");
    EXPECT_EQ(std::string_view(doc["vars"]["php"]), "8.3");
    EXPECT_EQ(std::string_view(doc["vars"]["arch"]), "amd64");
    EXPECT_EQ(int64_t(doc["debug"]["startup_time"]), 99);
    // Two records went in and one comes out: the proxy's own host is described at the top level
    // and not repeated among the upstream servers.
    EXPECT_EQ(doc["upstream_servers"].get_object().size(), 1u);
    EXPECT_TRUE(doc["upstream_servers"]["web1"].is_object());
  }
}

// The upload of a new server skips aggregation. Its text is compared in the Base64 form it arrived
// in, so a decode and a fresh encode would show up unless they gave the very same bytes.
TEST_F(SubmissionTest, NewServerUploadIsForwardedByteForByte) {
  BackendSim sim;
  Use(sim);
  const std::string raw = apm::util::Base64Encode(apm::util::GzipCompress(R"({"k":{"services":null}})"));
  auto md = Server("fresh", "prod");
  md->Requests = 3;
  RunSubmission([&](Instance& proxy, TaskStarter::Slot slot) {
    submitNewServerWithMeasurements(proxy, "k", std::make_shared<const std::string>(raw), md, std::move(slot));
  });
  auto subs = Submissions(sim);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].raw.at("k"), raw);
  auto doc = parser_.parse(subs[0].raw.at("metadata")).value();
  // The count of 3 comes from the record passed along with the upload, not from the payload, which
  // has no services.
  EXPECT_EQ(int64_t(doc["upstream_servers"]["fresh"]["req"]), 3);
  EXPECT_EQ(simdjson::to_string(doc["upstream_apps"]), R"(["k"])");
  ASSERT_NE(P().configs.cachedConfig("fresh"), nullptr);
}

TEST_F(SubmissionTest, AnAggregateThatCannotBeEncodedIsLeftOut) {
  BackendSim sim;
  Use(sim);
  AggregateMap aggregates;
  auto bad = Decoded(1);
  auto err = std::make_unique<apm::model::AggregatedError>();
  // JSON has no way to write NaN, so this one value makes the whole aggregate impossible to
  // encode.
  err->Error.Type.v = std::numeric_limits<double>::quiet_NaN();
  bad->Errors.emplace();
  bad->Errors->emplace("e1", std::move(err));
  aggregates.emplace("k", std::move(bad));
  RunSubmission([&](Instance& proxy, TaskStarter::Slot slot) {
    submitAggregations(proxy, "prod", {}, std::move(aggregates), 0, std::move(slot));
  });
  auto subs = Submissions(sim);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].raw.size(), 1u);  // the metadata alone
  // The key has to go from the list too, or the metadata would announce an application that has no
  // part in the request.
  EXPECT_EQ(simdjson::to_string(parser_.parse(subs[0].raw.at("metadata")).value()["upstream_apps"]), "[]");
}

// Linux keeps one entry in this directory for each thread of the process.
size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A minute of many environments against a backend that takes a second to
// answer each: all are in progress at once, and none holds a thread.
TEST_F(SubmissionTest, SubmissionsAwaitingTheBackendHoldNoThreadEach) {
  BackendSim sim;
  sim.setDefault(R"({"delay": 1})");
  Use(sim);
  Instance& proxy = P();
  // Counted after P has built the instance, so the threads it starts at creation belong to the
  // baseline. A thread for each waiting submission would put the later count about 40 above it.
  const size_t threadsBefore = ThreadsOfThisProcess();
  constexpr size_t kEnvironments = 40;
  for (size_t i = 0; i < kEnvironments; ++i) {
    // The index is captured by value because the task may run after the loop has moved on.
    proxy.submissionStarter.Start(0ms, [&proxy, i](TaskStarter::Slot slot) {
      ServerMap servers{{"web" + std::to_string(i), Server("web" + std::to_string(i), "env" + std::to_string(i))}};
      submitAggregations(proxy, "env" + std::to_string(i), std::move(servers), {}, 0, std::move(slot));
    });
  }
  // All 40 have to be active together, which can be seen only while the backend holds back its
  // answers for their one second.
  ASSERT_TRUE(apm::sender::testing::WaitFor([&] { return proxy.sender->Client().Active() == kEnvironments; }, 10s));
  // Waiting for an answer still counts as pending, although no thread is occupied by it.
  EXPECT_EQ(proxy.submissionStarter.Pending(), kEnvironments);
  EXPECT_LE(ThreadsOfThisProcess(), threadsBefore);
  ASSERT_TRUE(proxy.submissionStarter.WaitIdle(30s));
  EXPECT_EQ(Submissions(sim).size(), kEnvironments);
  for (size_t i = 0; i < kEnvironments; ++i)  // each answer was handled: its server's configuration cached
    EXPECT_NE(proxy.configs.cachedConfig("web" + std::to_string(i)), nullptr) << i;
}

// RunSubmission starts the task without delay, so the wait comes from the 100 given to
// submitAggregations, in milliseconds. Only a lower bound is checked, as a busy machine may take
// longer.
TEST_F(SubmissionTest, StartDelayIsWaited) {
  BackendSim sim;
  Use(sim);
  const auto start = std::chrono::steady_clock::now();
  RunSubmission(
      [](Instance& proxy, TaskStarter::Slot slot) { submitAggregations(proxy, "prod", {}, {}, 100, std::move(slot)); });
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(Submissions(sim).size(), 1u);
}

}  // namespace
}  // namespace proxy
