// Encoding of submissions against plain zlib, and Send round trips against the
// curl command line, both over one kept-alive connection to the simulator.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

#include "apm/multipart/form_body.h"
#include "apm/sender/sender.h"
#include "apm/util/codec.h"

extern char** environ;

namespace {

// About 1 MB of aggregate JSON: transactions with histograms and counters.
const std::string& Aggregate() {
  // Built once from a fixed seed, so the encoding benchmarks all compress the same bytes.
  static const std::string json = [] {
    std::mt19937 rng(42);
    std::string s = R"({"transactions":{)";
    const char* verbs[] = {"GET", "POST", "PUT", "DELETE"};
    const char* words[] = {"users", "orders", "cart", "search", "admin", "api", "v2", "items", "checkout"};
    // The size is checked before each transaction, so the text ends slightly above 1,000,000
    // bytes. The number t closes each name and keeps the keys unique when the random words repeat.
    for (int t = 0; s.size() < 1'000'000; ++t) {
      if (t) s += ',';
      s += '"';
      s += verbs[rng() % 4];
      s += ' ';
      for (int d = 0; d < 3; ++d) (s += '/') += words[rng() % 9];
      s += std::to_string(t) + R"(":{"count":)" + std::to_string(rng() % 100000) + R"(,"err":)" +
           std::to_string(rng() % 50) + R"(,"wt":{"min":)" + std::to_string(rng() % 1000) + R"(,"max":)" +
           std::to_string(rng() % 900000) + R"(,"h":{)";
      for (int b = 0; b < 24; ++b) {
        if (b) s += ',';
        // Bucket keys cannot collide: the random part stays below the step of 37, giving 0 to 29,
        // then 37 to 66, and so on upwards.
        s += '"' + std::to_string(b * 37 + rng() % 30) + "\":" + std::to_string(rng() % 5000);
      }
      s += "}}}";
    }
    return s + "}}";
  }();
  return json;
}

void BM_ZlibGzipBaseline(benchmark::State& state) {
  const std::string& in = Aggregate();
  // compressBound allows for the zlib wrapper; the 64 extra bytes cover the longer gzip header and
  // trailer, so that one deflate call with Z_FINISH can complete.
  std::string out(compressBound(in.size()) + 64, '\0');
  for (auto _ : state) {
    z_stream zs{};
    // 15 is the 32 KB window; adding 16 asks zlib for a gzip wrapper.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    benchmark::DoNotOptimize(zs.total_out);
    deflateEnd(&zs);
  }
  // Throughput counts input bytes, before compression, as in BM_Encode, so the two rates compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ZlibGzipBaseline)->Unit(benchmark::kMillisecond);

apm::util::Logger& QuietLog() {
  static apm::util::Logger log(2, "sender: ");
  return log;
}

void BM_Encode(benchmark::State& state) {
  const std::string& in = Aggregate();
  std::string out;
  for (auto _ : state) {
    // Emptied for each iteration because the encoder appends; encoded_bytes below is then the size
    // of one encoding.
    out.clear();
    apm::util::AppendGzipBase64(out, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["encoded_bytes"] = static_cast<double>(out.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_BuildMultipartBody(benchmark::State& state) {
  const std::string metadata(2000, 'm');
  apm::multipart::PartMap parts{{"api-key-1", Aggregate()}};
  for (auto _ : state) {
    auto body = apm::multipart::BuildMultipartBody(metadata, parts, true);
    benchmark::DoNotOptimize(body.body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Aggregate().size()));
}
BENCHMARK(BM_BuildMultipartBody)->Unit(benchmark::kMillisecond);

// The ingest-backend simulator as a child process.
struct Simulator {
  pid_t pid = -1;
  int port = 0;
  std::string cert;
  std::string dir;
  Simulator() {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/qv-sender-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::string script = QV_SOURCE_DIR "/tools/backend_sim/backend_sim.py";
    std::vector<std::string> argv = {"python3", script, "--cert-dir", dir};
    std::vector<char*> args;
    // These pointers refer to the strings in argv, which must stay unchanged until the spawn; the
    // null after them ends the list.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnp(&pid, "python3", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must go, or the read below would never see end of file if the child
    // exits without printing a line.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // {"port": N, "control_port": M, "cert": "..."}
    port = std::stoi(line.substr(line.find(':') + 1));
    // 9 is the length of the searched text, so k lands on the path's first character. The match
    // needs exactly one space after the colon.
    auto k = line.find("\"cert\": \"") + 9;
    cert = line.substr(k, line.find('"', k) - k);
  }
  ~Simulator() {
    kill(pid, SIGKILL);
    // Reaps the child before its directory is removed, so it can no longer write there.
    waitpid(pid, nullptr, 0);
    std::string rm = "rm -rf " + dir;
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }
};

Simulator& Sim() {
  // Started on first use and shared by both round-trip benchmarks; its destructor runs at normal
  // exit.
  static Simulator sim;
  return sim;
}

void BM_SendRoundTrip(benchmark::State& state) {
  // Created outside the timed loop, so its construction is not measured.
  auto sender = apm::sender::NewHttpSender(Sim().url(), "ua", "", Sim().cert, false, false, false, QuietLog(),
                                           apm::sender::HttpRetryMechanism::RetryMechanismInline);
  if (!sender) throw std::runtime_error(sender.error().Text());
  const std::string payload(1000, 'p');
  for (auto _ : state) {
    auto r = (*sender)->Send(payload, "/api/crash", {{"Content-Type", "application/json"}});
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The curl command line posting the same body to N URLs in one run, which
// keeps one connection alive for all of them.
void BM_CurlCliKeepAlive(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string cmd =
      "curl -s --noproxy '*' --cacert " + Sim().cert + " -H 'Content-Type: application/json' --data-binary @- ";
  for (int i = 0; i < n; ++i) cmd += Sim().url() + "/api/crash ";
  // Turns 1000 zero bytes into the letter p, the same body as in BM_SendRoundTrip. curl comes last
  // in the pipeline, so its exit status is the one std::system reports.
  cmd = "head -c 1000 /dev/zero | tr '\\0' p | " + cmd + "> /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  // One iteration makes n requests, so the shell and curl start-up is spread over 200 of them and
  // the item rate compares with BM_SendRoundTrip.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CurlCliKeepAlive)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
