// The built daemon simulator against real HTTPS receivers on 127.0.0.1: an
// in-process server (HTTP/2 and HTTP/1.1) that decodes every upload itself,
// and the backend simulator's sums. What the simulator reports as sent must be
// what the receiver counted, upload by upload and request by request.
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "apm/multipart/multipart.h"
#include "apm/sender/harness.h"
#include "apm/util/codec.h"
#include "net/router.h"
#include "net/server.h"
#include "net/tls_peer.h"
#include "tools/sim_report.h"

namespace {

using namespace simreport;

// A measurements endpoint that decodes what it is sent, answering every
// `failEvery`-th upload with 503.
class Receiver {
 public:
  // Order matters here: the route is registered before its handler is handed to the server, and
  // server_ is set before the thread that dereferences it starts. Listening on port 0 lets the
  // system pick a free port, so tests build their URLs from Port().
  Receiver(const testpeer::CertFiles& certs, int failEvery) : failEvery_(failEvery) {
    router_.Handle("/api/performance/multipart", [this](const net::Request& r) { return Serve(r); });
    net::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.certFile = certs.cert;
    o.keyFile = certs.key;
    o.handler = router_.AsHandler();
    o.errorLog = [](std::string_view) {};
    server_ = std::move(*net::Server::Listen(o));
    thread_ = std::thread([this] { server_->Serve(); });
  }
  // Closing comes first because join() waits for Serve() to return, and destroying a std::thread
  // that is still joinable would end the process.
  ~Receiver() {
    server_->Close();
    thread_.join();
  }
  uint16_t Port() const { return server_->Port(); }

  // Guards the results below as well as count_ and parser_. Serve holds it for a whole upload, and
  // tests take it before reading.
  std::mutex mu;
  // Keyed by (API key, environment). The answer chosen for an upload decides which of the two it
  // goes to, so each can be compared with one side of the simulator's report.
  Sums accepted, refused;
  std::map<std::string, int64_t> protocols, userAgents;
  std::vector<std::string> problems;

 private:
  // Tallies an upload even when it will be answered 503, since the simulator's "failed" sums have
  // to match too. The lock covers the whole call, so uploads are decoded one at a time.
  net::Response Serve(const net::Request& r) {
    std::lock_guard lock(mu);
    ++protocols[r.proto];
    ++userAgents[std::string(r.header.Get("User-Agent"))];
    // Counting starts at 1: with failEvery 4, uploads 4, 8, 12 and so on fail. Zero turns failures
    // off, and testing it first keeps it out of the modulo.
    const bool fail = failEvery_ > 0 && ++count_ % failEvery_ == 0;
    auto form = apm::multipart::ParseMultipartForm(r.header.Get("Content-Type"), r.rawQuery, r.body, 1 << 20);
    if (!form) return Problem("not multipart: " + form.error().message);
    auto metadata = form->FirstValue("metadata");
    simdjson::dom::element meta;
    if (!metadata || parser_.parse(std::string(*metadata)).get(meta)) return Problem("bad metadata");
    // Copied, because parser_ is used again for each field below and a new parse invalidates
    // everything that points into the metadata document.
    const std::string env{std::string_view(meta["env"])};
    int64_t declared = 0, counted = 0;
    if (meta["req"].get(declared)) return Problem("no req");
    // Copies for the same reason as env: the loop over them parses again.
    std::vector<std::string> keys;
    for (auto k : simdjson::dom::array(meta["apps"])) keys.emplace_back(std::string_view(k));
    for (const auto& key : keys) {
      auto value = form->FirstValue(key);
      if (!value) return Problem("no field for " + key);
      auto gz = apm::util::Base64Decode(*value);
      if (!gz) return Problem("field " + key + ": " + gz.error());
      auto json = apm::util::Gunzip(*gz);
      simdjson::dom::element doc;
      if (json.error || parser_.parse(json.data).get(doc)) return Problem("field " + key + " is no gzip of JSON");
      // An upload carrying two applications adds one to two entries, so the uploads summed over
      // the map can exceed the number of HTTP requests.
      Tally& t = (fail ? refused : accepted)[{key, env}];
      ++t.uploads;
      // The document has to be keyed by the name of the form field that carried it; services are
      // looked up under that key alone.
      for (auto [name, svc] : simdjson::dom::object(doc[key]["services"])) {
        t.requests += int64_t(svc["requests"]);
        t.rtx += int64_t(svc["rtx"]);
        counted += int64_t(svc["requests"]);
      }
    }
    // Compared over all fields together, as req covers the whole upload. A mismatch is recorded
    // but doesn't change the answer.
    if (declared != counted) problems.push_back("metadata req differs from the fields' requests");
    net::Response w;
    if (fail) {
      w.status = 503;
      return w;
    }
    w.header.Set("Content-Type", "application/json; charset=UTF-8");
    // The submit_interval of 10 comes back in the simulator's report, where the first test expects
    // it once per accepted upload.
    w.body =
        R"({"ok":false,"rev":0,"rateLimit":0,"config":null,"disabled":false,"lowest_maintained_php_version":"","submit_interval":10})";
    return w;
  }
  // Called with mu already held, so it must not lock it again. Tests require problems to be empty,
  // which makes a single 400 fail them with its reason.
  net::Response Problem(std::string text) {
    problems.push_back(std::move(text));
    net::Response w;
    w.status = 400;
    return w;
  }

  int failEvery_;
  int count_ = 0;
  simdjson::dom::parser parser_;
  net::Router router_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

TEST(DaemonSim, WhatItReportsIsWhatTheReceiverGot) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int failEvery;
    const char* proto;
    // Must equal the --uploads value in args; the expected statuses are computed from it.
    int64_t uploads;
  };
  const Case cases[] = {
      {"h2, several applications per server",
       {"--http2", "--servers", "5", "--apps", "3", "--envs", "2", "--apps-per-server", "2", "--uploads", "30",
        "--concurrency", "8", "--variants", "2", "--varied"},
       0,
       "HTTP/2.0",
       30},
      {"h2 over two connections, some answers 503",
       {"--http2", "--connections", "2", "--servers", "4", "--apps", "2", "--envs", "2", "--uploads", "24"},
       4,
       "HTTP/2.0",
       24},
      {"HTTP/1.1, some answers 503",
       {"--http1.1", "--servers", "3", "--apps", "4", "--envs", "3", "--apps-per-server", "4", "--uploads", "20",
        "--concurrency", "4"},
       3,
       "HTTP/1.1",
       20},
  };
  auto certs = testpeer::MakeCert();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver rx(certs, c.failEvery);
    // The URL's host is only a name here: --connect-to directs the connections to the receiver on
    // loopback.
    std::vector<std::string> args = {
        "--url",      "https://proxy.example/", "--connect-to", "127.0.0.1:" + std::to_string(rx.Port()),
        "--insecure", "--ua-version",           "9.8.7",        "--duration",
        "60"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), kSmallShape.begin(), kSmallShape.end());
    // Has to outlive every use of run.report, which points into the parser held by the same
    // object.
    SimRun run;
    RunSim(args, run);
    // Stops here on failure, since RunSim parses the report only after exit code 0.
    ASSERT_EQ(run.exitCode, 0) << run.err;

    // Declared after rx, so it is released before the receiver's destructor waits for the server
    // thread.
    std::lock_guard lock(rx.mu);
    EXPECT_EQ(rx.problems, std::vector<std::string>{});
    const Sums sent = ReadSums(run.report["sent"], "uploads");
    const Sums failed = ReadSums(run.report["failed"], "uploads");
    EXPECT_EQ(sent, rx.accepted);
    EXPECT_EQ(failed, rx.refused);
    ASSERT_FALSE(sent.empty());
    for (const auto& [k, t] : sent) EXPECT_GT(t.requests, t.rtx) << k.first << " " << k.second;

    // Integer division matches the receiver's count: 20 uploads with every third refused gives 6
    // (the 3rd to the 18th), leaving 14 accepted.
    const int64_t refusedCount = c.failEvery ? c.uploads / c.failEvery : 0;
    std::map<std::string, int64_t> statuses = {{"200", c.uploads - refusedCount}};
    // Added only when nonzero, because a "503" entry of 0 would make the maps differ.
    if (refusedCount) statuses["503"] = refusedCount;
    EXPECT_EQ(ReadCounts(run.report["status"]), statuses);
    EXPECT_EQ(int64_t(run.report["uploads"]["started"]), c.uploads);
    EXPECT_EQ(int64_t(run.report["uploads"]["ok"]), c.uploads - refusedCount);
    EXPECT_EQ(int64_t(run.report["uploads"]["failed"]), refusedCount);
    EXPECT_EQ(ReadCounts(run.report["submit_interval"]),
              (std::map<std::string, int64_t>{{"10", c.uploads - refusedCount}}));
    // A single entry holding the full count also shows that no upload used another protocol.
    EXPECT_EQ(rx.protocols, (std::map<std::string, int64_t>{{c.proto, c.uploads}}));
    EXPECT_EQ(rx.userAgents, (std::map<std::string, int64_t>{{"Quorvane Profiler Daemon (cp) 9.8.7", c.uploads}}));
    EXPECT_LE(double(run.report["latency_ms"]["p50"]), double(run.report["latency_ms"]["max"]));
    EXPECT_GT(double(run.report["cpu_s"]), 0.0);
  }
}

// The file's document has a key of its own, yet the receiver finds services only under the field's
// key, so matching sums show that the key was replaced for each application.
TEST(DaemonSim, PayloadFileIsUploadedUnderEveryApplicationsKey) {
  auto certs = testpeer::MakeCert();
  Receiver rx(certs, 0);
  const std::string doc = R"({"zq_Aoriginal00000000000000abcdef":{"services":{"__default":{"requests":11,"rtx":2},)"
                          R"("web":{"requests":7,"rtx":0,"operations":{}}},"errors":{},"vars":{}}})";
  const std::string path = (certs.dir / "payload.txt").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the simulator starts.
  std::ofstream(path) << apm::util::Base64Encode(apm::util::GzipCompress(doc)) << "\n";
  SimRun run;
  RunSim({"--url", "https://127.0.0.1:" + std::to_string(rx.Port()), "--insecure", "--payload-file", path, "--servers",
          "2", "--apps", "2", "--uploads", "6", "--user-agent", "agent/1"},
         run);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::lock_guard lock(rx.mu);
  EXPECT_EQ(rx.problems, std::vector<std::string>{});
  const Sums sent = ReadSums(run.report["sent"], "uploads");
  EXPECT_EQ(sent, rx.accepted);
  ASSERT_EQ(sent.size(), 2u);
  // Six uploads over two applications give 3 each. One document holds 11 + 7 = 18 requests and 2
  // rtx, hence 54 and 6.
  for (const auto& [k, t] : sent) EXPECT_EQ(t, (Tally{3, 3 * 18, 3 * 2})) << k.first;
  EXPECT_EQ(rx.userAgents, (std::map<std::string, int64_t>{{"agent/1", 6}}));
}

TEST(DaemonSim, IntervalAndDurationBoundTheRun) {
  auto certs = testpeer::MakeCert();
  Receiver rx(certs, 0);
  // Two servers uploading every 0.4 s for 1 s: five uploads are due.
  SimRun run;
  RunSim({"--url", "https://127.0.0.1:" + std::to_string(rx.Port()), "--insecure", "--servers", "2", "--interval",
          "0.4", "--duration", "1"},
         run);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Together the servers upload every 0.2 s on average, and 1 / 0.2 = 5. Both starting at once
  // would give six, at 0, 0.4 and 0.8 s.
  EXPECT_EQ(int64_t(run.report["uploads"]["started"]), 5);
  EXPECT_EQ(int64_t(run.report["uploads"]["ok"]), 5);
}

TEST(DaemonSim, RefusesToLeaveLoopbackAndBadOptions) {
  // The second entry has a loopback URL but a --connect-to elsewhere, so the address really
  // connected to is checked as well.
  const std::vector<std::vector<std::string>> away = {
      {"--url", "https://192.0.2.1:443"},
      {"--url", "https://127.0.0.1:1", "--connect-to", "192.0.2.1:443"},
      {"--url", "https://example.com:443"},
      {"--url", "https://[2001:db8::1]:443"},
  };
  for (const auto& args : away) {
    SimRun run;
    RunSim(args, run);
    EXPECT_EQ(run.exitCode, 1) << args[1];
    EXPECT_NE(run.err.find("loopback addresses only"), std::string::npos) << run.err;
    // Nothing on standard output means no report was written.
    EXPECT_EQ(run.out, "");
  }
  const std::vector<std::vector<std::string>> bad = {
      {"--url", "ftp://127.0.0.1/"},
      {"--url", "https://127.0.0.1:1", "--servers", "0"},
      {"--url", "https://127.0.0.1:1", "--rate", "5", "--interval", "1"},
      {"--url", "https://127.0.0.1:1", "--apps", "2", "--apps-per-server", "3"},
      {"--servers", "2"},
      {"--url", "https://127.0.0.1:1", "--bogus"},
  };
  for (const auto& args : bad) {
    SimRun run;
    RunSim(args, run);
    // Unlike the loopback refusals, these pin neither the exit code nor the message, only that the
    // run fails with some explanation.
    EXPECT_NE(run.exitCode, 0) << args.back();
    EXPECT_NE(run.err, "") << args.back();
    EXPECT_EQ(run.out, "") << args.back();
  }
}

TEST(DaemonSim, BackendSimulatorSumsEqualWhatWasSent) {
  // The simulator's form is a submission's form, so it can stand in for the
  // proxy in front of the backend simulator.
  auto certs = testpeer::MakeCert();  // only for its fresh folder
  apm::sender::testing::ChildProcess backend({"python3", QV_SOURCE_DIR "/tools/backend_sim/backend_sim.py",
                                              "--cert-dir", certs.dir.string(), "--record", "none"});
  simdjson::dom::parser parser;
  // The backend's first output line is JSON giving its ports and certificate, so reading it also
  // tells where to connect.
  simdjson::dom::element start = parser.parse(backend.firstLine());
  const std::string port = std::to_string(int64_t(start["port"]));
  const std::string control = "http://127.0.0.1:" + std::to_string(int64_t(start["control_port"]));
  SimRun run;
  // Uses the backend's own certificate through --cacert, where the other tests pass --insecure.
  RunSim({"--url", "https://127.0.0.1:" + port + "/api/performance/proxy", "--cacert",
          std::string(std::string_view(start["cert"])), "--http1.1", "--servers", "6", "--apps", "3", "--envs", "3",
          "--apps-per-server", "2", "--uploads", "18"},
         run);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto sums = apm::sender::testing::PlainHttp("GET", control + "/sums");
  ASSERT_EQ(sums.status, 200);
  // A second parser, because parsing again with the first would invalidate start.
  simdjson::dom::parser sumsParser;
  simdjson::dom::element doc = sumsParser.parse(sums.body);
  // The two sides name their count differently; ReadSums stores either in Tally::uploads, which
  // makes the maps comparable.
  EXPECT_EQ(ReadSums(doc["received"], "submissions"), ReadSums(run.report["sent"], "uploads"));
  EXPECT_EQ(ReadSums(doc["refused"], "submissions"), Sums{});
  EXPECT_EQ(int64_t(doc["undecodable"]), 0);
  EXPECT_EQ(int64_t(run.report["uploads"]["ok"]), 18);
}

}  // namespace
