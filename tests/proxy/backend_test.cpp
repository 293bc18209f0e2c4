/*
 * Drives the proxy's submissions to a simulated backend and checks both what arrives there and
 * what the proxy remembers afterwards. A test starts a BackendSim, passes it to Use, which
 * installs the global sender, and then submits servers and aggregates; Submissions turns the
 * recorded requests back into form fields. The answers fill the process-wide configuration cache,
 * read through cachedConfig. Settings, debug figures, the certificate flag and that cache are
 * globals, so SetUp prepares them before each test, and Use must come before a submission. Other
 * tests call newMetadata or updateConfigs directly and need no backend.
 */
#include "proxy/backend.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "apm/sender/harness.h"
#include "apm/sender/sender.h"
#include "apm/util/codec.h"
#include "proxy/config.h"
#include "proxy/metadata.h"
#include "proxy/state.h"
#include "proxy/worker.h"
#include "test_util.h"

namespace proxy {
namespace {

using apm::sender::testing::BackendSim;
using apm::sender::testing::LogFile;
using namespace std::chrono_literals;

// Builds a record with only name and environment set; tests fill in other members through the
// shared pointer.
ServerRecord Server(const std::string& name, const std::string& env) {
  auto md = std::make_shared<apm::records::AggregatedMeasurementsMap>();
  md->Server = name;
  md->Environment = env;
  return md;
}

// The cache outlives a single test, so without this an entry from an earlier one could satisfy a
// cachedConfig check. The lock is the one that guards the map.
void ClearConfigs() {
  std::unique_lock lock(configsMutex);
  configs.clear();
}

// A backend of the test's own behind the global sender, and a certificate file.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearConfigs();
    // Makes the next metadata carry the certificate again, whatever earlier tests sent.
    sentCert = false;
    conf.Hostname = "proxy-host";
    conf.CertFile = dir_ / "proxy.crt";
    testutil::WriteFile(conf.CertFile, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    platformOs = "Debian GNU/Linux 12";
    debugInfo.ProxyVersion = "0.5.12";
    debugInfo.ProxyStartupTime = 1700000000;
  }
  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, not the
  // calling test.
  void Use(BackendSim& sim) {
    conf.ProfilerAddr = sim.url();
    apm::sender::SenderOptions options;
    // Waits made through this hook take no time, so retries do not slow the tests.
    options.sleep = [](std::chrono::milliseconds) {};
    auto made =
        apm::sender::NewHttpSender(sim.url(), "Quorvane Proxy (cp) 0.5.12", "", sim.certFile(), false, false, false,
                                   senderLog_, apm::sender::HttpRetryMechanism::RetryMechanismInline, options);
    ASSERT_TRUE(made.has_value());
    sender = std::move(*made);
  }
  // Drops the sender while senderLog_, which it was given, still exists; fixture members are
  // destroyed after TearDown.
  void TearDown() override { sender.reset(); }

  // The recorded submissions' fields: name to raw text, and name to decoded text.
  struct Fields {
    // raw has an entry for each field; decoded only for those where the simulator recorded a
    // decoded string.
    std::map<std::string, std::string> raw, decoded;
  };
  static std::vector<Fields> Submissions(BackendSim& sim) {
    std::vector<Fields> out;
    for (auto request : sim.requests().get_array()) {
      // The simulator may have recorded requests to other paths; they are skipped, so sizes and
      // indexes count submissions only.
      if (std::string_view(request["path"].get_string()) != kSubmissionPath) continue;
      Fields f;
      for (auto field : request["multipart"].get_array()) {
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
  simdjson::dom::parser parser_;

 private:
  // Must stay above senderLog_: members are initialised in declaration order, and the logger takes
  // this file's descriptor.
  LogFile senderLogFile_;
  apm::util::Logger senderLog_{senderLogFile_.fd(), "sender: "};
};

// Makes an aggregate the way an upload would: JSON, gzipped, base64-encoded, then run through
// decodePayload. The given count goes into both the histogram and the requests member. A decoding
// failure fails the test and yields null.
std::unique_ptr<apm::model::AggregatedMeasurements> Decoded(int requests) {
  std::string json = R"({"k":{"services":{"web":{"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-4,)" +
                     std::to_string(requests) + R"(]},"requests":)" + std::to_string(requests) + R"(,"rtx":2}}}})";
  auto d = decodePayload("k", apm::util::Base64Encode(apm::util::GzipCompress(json)));
  EXPECT_TRUE(d.has_value());
  return d ? std::move(*d) : nullptr;
}

TEST_F(BackendTest, SubmissionCarriesMetadataAndTheEncodedAggregateAndCachesTheAnswer) {
  BackendSim sim;
  Use(sim);
  ServerMap servers{{"web1", Server("web1", "prod")}, {"web2", Server("web2", "prod")}};
  AggregateMap aggregates;
  aggregates.emplace("k", Decoded(5));
  submitAggregations("prod", std::move(servers), std::move(aggregates), 0);

  auto subs = Submissions(sim);
  ASSERT_EQ(subs.size(), 1u);
  // A simdjson parser reuses its memory, so the next parse_ call on parser_ invalidates md. Finish
  // the checks on md before parsing the application's part.
  auto md = parser_.parse(subs[0].raw.at("metadata")).value();
  EXPECT_EQ(simdjson::to_string(md["upstream_apps"]), R"(["k"])");
  // 2 is expected when no upstream server bears the proxy's own host name; the metadata test below
  // gets 3 when one does.
  EXPECT_EQ(int64_t(md["server_type"]), 2);
  EXPECT_EQ(std::string_view(md["server"]), "proxy-host");
  EXPECT_EQ(std::string_view(md["env"]), "prod");
  EXPECT_EQ(md["upstream_servers"].get_object().size(), 2u);
  EXPECT_FALSE(std::string_view(md["certificate"]).empty());

  // The application's part: {key: aggregate} with histograms exported.
  auto part = parser_.parse(subs[0].decoded.at("k")).value();
  // The key appears twice: once as the name of the form field and once inside its JSON.
  EXPECT_EQ(int64_t(part["k"]["services"]["web"]["requests"]), 5);
  EXPECT_EQ(int64_t(part["k"]["services"]["web"]["rtx"]), 2);
  EXPECT_TRUE(part["k"]["services"]["web"]["histogram"].is_object());

  // The backend's answer names both servers (and the proxy): cached with 60.
  for (const char* s : {"web1", "web2"}) {
    auto cfg = cachedConfig(s);
    ASSERT_NE(cfg, nullptr) << s;
    EXPECT_EQ(cfg->SubmitInterval, 60);
  }
}

TEST_F(BackendTest, CertificateTravelsUntilASubmissionCarryingItSucceeds) {
  BackendSim sim;
  Use(sim);
  // Scripts one refusal, so the first submission fails and the later ones get the simulator's
  // normal answer.
  sim.script(R"([{"path": "/api/performance/proxy", "status": 400, "body": "no"}])");
  for (int i = 0; i < 3; ++i) submitAggregations("prod", {}, {}, 0);
  auto subs = Submissions(sim);
  ASSERT_EQ(subs.size(), 3u);
  // Tells whether the certificate member is present at all, not what it contains.
  auto cert = [&](size_t i) {
    auto md = parser_.parse(subs[i].raw.at("metadata")).value();
    return md["certificate"].error() == simdjson::SUCCESS;
  };
  EXPECT_TRUE(cert(0));  // refused by the backend
  EXPECT_TRUE(cert(1));  // so sent again, and accepted
  EXPECT_FALSE(cert(2));
  // The count is 0 because the submissions carry no aggregates.
  EXPECT_NE(log_.Text().find("failed to send monitoring data with 0 entries to quorvane backend due to error: "),
            std::string::npos);
}

TEST_F(BackendTest, UnreadableCertificateIsLoggedAndLeftOut) {
  conf.CertFile = dir_ / "missing.crt";
  ServerMap servers;
  Metadata md = newMetadata("prod", servers, {});
  EXPECT_TRUE(md.Certificate.empty());
  EXPECT_NE(log_.Text().find("Could not read certificate file to send it to backend: open " + conf.CertFile),
            std::string::npos);
  // The flag must stay false, since no certificate was sent.
  EXPECT_FALSE(sentCert.load());
}

TEST_F(BackendTest, MetadataPresentsTheProxyAsItsOwnHostsServer) {
  debugInfo.MonitoringPayloads = 7;
  {
    ServerMap servers{{"web1", Server("web1", "prod")}, {"PROXY-HOST", Server("PROXY-HOST", "prod")}};
    Metadata md = newMetadata("prod", servers, {"a", "b"});
    auto json = apm::json::Encode(md);
    ASSERT_TRUE(json.has_value());
    auto doc = parser_.parse(*json).value();
    EXPECT_EQ(int64_t(doc["server_type"]), 2);
    // No server here is the proxy's own host, so the daemon's members keep their defaults: null
    // apps, revision 0 and startup time 0.
    EXPECT_TRUE(doc["apps"].is_null());
    EXPECT_EQ(int64_t(doc["lastRev"]), 0);
    EXPECT_EQ(simdjson::to_string(doc["vars"]),
              R"({"arch":"amd64","cpu":")" + std::to_string(StartupCpuCount()) + R"(","os":"Debian GNU/Linux 12"})");
    EXPECT_EQ(doc["upstream_servers"].get_object().size(), 2u);  // letter case differs: not the own host
    // One flat debug object: the proxy's members first, then the daemon's, all zero.
    auto debug = doc["debug"].get_object().value();
    EXPECT_EQ(std::string_view(debug["proxy_version"]), "0.5.12");
    EXPECT_EQ(int64_t(debug["proxy_monitoring_payloads"]), 7);
    // Counts the two application keys passed to newMetadata, not the two servers.
    EXPECT_EQ(int64_t(debug["proxy_applications_total"]), 2);
    // This is the daemon's member; the startup time SetUp gives the proxy must not leak into it.
    EXPECT_EQ(int64_t(debug["startup_time"]), 0);
    EXPECT_EQ(std::string_view(debug.begin().key()), "proxy_applications_total");
  }
  {
    // A record under exactly conf.Hostname supplies the daemon's half of the metadata, including
    // the environment: "staging" wins over the "prod" passed in.
    auto own = Server("proxy-host", "staging");
    own->Variables.emplace(std::map<std::string, std::string>{{"os", "Alpine"}, {"php", "8.3"}});
    own->Apps.emplace(std::vector<std::string>{"a"});
    own->LastRevision = 42;
    own->DebugInfo.StartupTime = 99;
    ServerMap servers{{"web1", Server("web1", "prod")}, {"proxy-host", own}};
    Metadata md = newMetadata("prod", servers, {"a"});
    auto doc = parser_.parse(*apm::json::Encode(md)).value();
    EXPECT_EQ(int64_t(doc["server_type"]), 3);
    EXPECT_EQ(std::string_view(doc["env"]), "staging");
    EXPECT_EQ(simdjson::to_string(doc["apps"]), R"(["a"])");
    EXPECT_EQ(int64_t(doc["lastRev"]), 42);
    // The variables are merged: the record's os replaces the proxy's, php is added, and arch,
    // which the record lacks, remains.
    EXPECT_EQ(std::string_view(doc["vars"]["os"]), "Alpine");
    EXPECT_EQ(std::string_view(doc["vars"]["php"]), "8.3");
    EXPECT_EQ(std::string_view(doc["vars"]["arch"]), "amd64");
    EXPECT_EQ(int64_t(doc["debug"]["startup_time"]), 99);
    // The own host's record has moved to the top level, so only web1 is left of the two.
    EXPECT_EQ(doc["upstream_servers"].get_object().size(), 1u);
    EXPECT_TRUE(doc["upstream_servers"]["web1"].is_object());
  }
}

TEST_F(BackendTest, UpdateConfigs) {
  updateConfigs(R"({"a":{"ok":true,"rev":1,"submit_interval":5},"b":{"rev":2},"c":null})");
  ASSERT_NE(cachedConfig("a"), nullptr);
  // The answer's interval of 5 is not kept: both it and the missing one in b end up as 60.
  EXPECT_EQ(cachedConfig("a")->SubmitInterval, 60);
  EXPECT_EQ(cachedConfig("b")->Revision, 2);
  EXPECT_EQ(cachedConfig("b")->SubmitInterval, 60);
  // A null entry leaves nothing in the cache for that server.
  EXPECT_EQ(cachedConfig("c"), nullptr);
  auto before = cachedConfig("a");
  updateConfigs("{\"a\":");  // not JSON: the cache stays
  // Valid JSON, but an array instead of an object, so it is ignored too.
  updateConfigs("[1]");
  // Compares pointers: the cached object itself must be the same one, not an equal copy.
  EXPECT_EQ(cachedConfig("a"), before);
  updateConfigs(R"({"a":{"rev":9}})");  // replaced whole
  EXPECT_EQ(cachedConfig("a")->Revision, 9);
  // The new entry has no ok member and the old true is not carried over, which shows that entries
  // are not merged.
  EXPECT_FALSE(cachedConfig("a")->Ok);
}

TEST_F(BackendTest, NewServerUploadIsForwardedByteForByte) {
  BackendSim sim;
  Use(sim);
  const std::string raw = apm::util::Base64Encode(apm::util::GzipCompress(R"({"k":{"services":null}})"));
  auto md = Server("fresh", "prod");
  md->Requests = 3;
  submitNewServerWithMeasurements("k", raw, md);
  auto subs = Submissions(sim);
  ASSERT_EQ(subs.size(), 1u);
  // Compares the encoded text, as decoding and compressing again could give different bytes for
  // the same content.
  EXPECT_EQ(subs[0].raw.at("k"), raw);
  auto doc = parser_.parse(subs[0].raw.at("metadata")).value();
  EXPECT_EQ(int64_t(doc["upstream_servers"]["fresh"]["req"]), 3);
  EXPECT_EQ(simdjson::to_string(doc["upstream_apps"]), R"(["k"])");
  // The answer to this kind of submission fills the cache as well.
  ASSERT_NE(cachedConfig("fresh"), nullptr);
}

TEST_F(BackendTest, AnAggregateThatCannotBeEncodedIsLeftOut) {
  BackendSim sim;
  Use(sim);
  AggregateMap aggregates;
  auto bad = Decoded(1);
  auto err = std::make_unique<apm::model::AggregatedError>();
  // JSON has no form for NaN, so encoding this aggregate fails.
  err->Error.Type.v = std::numeric_limits<double>::quiet_NaN();
  bad->Errors.emplace();
  bad->Errors->emplace("e1", std::move(err));
  aggregates.emplace("k", std::move(bad));
  submitAggregations("prod", {}, std::move(aggregates), 0);
  auto subs = Submissions(sim);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].raw.size(), 1u);  // the metadata alone
  // The key is missing from the list too, so the metadata never announces an application whose
  // part was left out.
  EXPECT_EQ(simdjson::to_string(parser_.parse(subs[0].raw.at("metadata")).value()["upstream_apps"]), "[]");
}

TEST_F(BackendTest, StartDelayIsWaited) {
  BackendSim sim;
  Use(sim);
  // A monotonic clock, so a change of the system time cannot distort the measured wait. The delay
  // argument is in milliseconds.
  const auto start = std::chrono::steady_clock::now();
  submitAggregations("prod", {}, {}, 100);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(Submissions(sim).size(), 1u);
}

}  // namespace
}  // namespace proxy
