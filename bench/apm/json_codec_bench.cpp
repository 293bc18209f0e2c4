// Our reader (parse and bind into records in one pass) against simdjson's DOM
// parse alone, on a generated trace list and a generated configuration answer;
// plus writing speed.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <random>
#include <string>

#include "apm/json/json.h"
#include "apm/records/config.h"
#include "apm/records/traces.h"

namespace {

using namespace apm::records;

// One rng draw per character, so changing any length shifts everything drawn after it. The modulus
// is sizeof kChars - 1 = 48, which keeps the literal's terminating NUL out of the words.
std::string Word(std::mt19937_64& rng, int n) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz_/ABCDEFGHIJ0123456789";
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(kChars[rng() % (sizeof kChars - 1)]);
  return s;
}

// 300 traces of 30 spans each, call graphs of 40 entries: about 3 MB.
const std::string& TraceListText() {
  // Built on the first call and kept for the process, so every benchmark of this document works on
  // the same text. The seed is fixed, and callers fetch the text before their timing loop, so
  // generating it is not measured.
  static const std::string text = [] {
    std::mt19937_64 rng(1);
    TraceList list(std::in_place);
    for (int t = 0; t < 300; ++t) {
      auto p = std::make_shared<Profile>();
      p->UUID = Word(rng, 36);
      p->ApiKey = "zq_K" + Word(rng, 28);
      p->Operation = "GET /" + Word(rng, 20);
      p->Server = "web-07";
      p->Environment = "production";
      p->WallTime = static_cast<std::int64_t>(rng() % 1000000);
      p->Memory = static_cast<std::int64_t>(rng() % 100000000);
      p->Service = "shop";
      p->TraceId = Word(rng, 16);
      auto& cg = p->Callgraph.emplace();
      for (int i = 0; i < 40; ++i)
        cg["main()==>" + Word(rng, 24)] = {static_cast<std::int64_t>(rng() % 100),
                                           static_cast<std::int64_t>(rng() % 100000),
                                           static_cast<std::int64_t>(rng() % 1000000)};
      auto& spans = p->Spans.emplace();
      for (int i = 0; i < 30; ++i) {
        Span s;
        // Even spans are "http" and odd ones "sql", 15 of each per trace.
        s.Name = i % 2 ? "sql" : "http";
        s.Starts = std::vector<std::int64_t>{static_cast<std::int64_t>(rng() % 100000)};
        s.Stops = std::vector<std::int64_t>{static_cast<std::int64_t>(rng() % 100000)};
        s.Annotations.emplace()["sql"] = "SELECT * FROM " + Word(rng, 40) + " WHERE id = ?";
        s.Index = static_cast<std::uint64_t>(i);
        s.TraceId = p->TraceId;
        s.MemoryStart = rng() % 1000000;
        // Only spans 0, 5, 10, 15, 20 and 25 get a Batching value. The other 24 leave it unset, so
        // the reader and writer meet both cases.
        if (i % 5 == 0) s.Batching = SpanBatch{rng() % 10, rng() % 1000};
        spans.push_back(std::move(s));
      }
      list->push_back(std::move(p));
    }
    return *apm::json::Encode(list);
  }();
  return text;
}

const std::string& ConfigText() {
  static const std::string text = [] {
    std::mt19937_64 rng(2);
    ConfigAnswer answer(std::in_place);
    // 20 servers with 3 applications each and 200 operations per application give about 12,000
    // operation entries, plus 10 tracepoints per application. Operation names are random map keys,
    // so a repeated one would overwrite the earlier entry.
    for (int s = 0; s < 20; ++s) {
      ConfigResponse& c = (*answer)["web-" + std::to_string(s)].emplace();
      c.Ok = true;
      c.SubmitInterval = 60;
      auto& apps = c.Config.emplace();
      for (int a = 0; a < 3; ++a) {
        ApplicationConfig& app = apps["zq_K" + Word(rng, 28)].emplace();
        auto& ops = app.Operations.emplace();
        // The first Time field grows by one with each operation, so the 200 timestamps of an
        // application differ.
        for (int o = 0; o < 200; ++o)
          ops["GET /" + Word(rng, 20)] = {apm::json::Time{1714550400 + o, 500000000, 120},
                                          static_cast<std::int64_t>(rng() % 8), 400};
        auto& boosts = app.Tracepoints.emplace();
        for (int b = 0; b < 10; ++b) boosts[b].Transaction = Word(rng, 20);
        app.Features.emplace()["deprecations"] = true;
      }
    }
    return *apm::json::Encode(answer);
  }();
  return text;
}

// The parser lives outside the loop, so its internal buffers are allocated once and reused. The
// figure is for parsing alone, not for setting up a parser.
void BM_SimdjsonDomParse(benchmark::State& state, const std::string& (*doc)()) {
  const std::string& text = doc();
  simdjson::dom::parser parser;
  // Copies the text once with the padding simdjson needs behind the input. Parsing an unpadded
  // string could make it copy the document inside the timed loop.
  simdjson::padded_string padded(text);
  for (auto _ : state) {
    auto result = parser.parse(padded);
    if (result.error()) state.SkipWithError("simdjson parse failed");
    benchmark::DoNotOptimize(result);
  }
  // Dividing by the JSON text size, as the reading benchmarks below do too, makes their bytes per
  // second directly comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The decoded value is local to the loop body, so each iteration pays for building the records and
// for freeing them again.
template <class T>
void BM_ReadAndBind(benchmark::State& state, const std::string& (*doc)()) {
  const std::string& text = doc();
  for (auto _ : state) {
    auto r = apm::json::Decode<T>(text);
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Walks the document without binding records, so the gap to BM_ReadAndBind shows what binding
// costs. A Reader moves forward through its text, hence a new one per iteration.
void BM_ReadSkipOnly(benchmark::State& state, const std::string& (*doc)()) {
  const std::string& text = doc();
  for (auto _ : state) {
    apm::json::Reader r(text);
    if (!r.SkipValue()) state.SkipWithError("skip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Decodes the document once before timing starts, then writes that same value in every iteration.
template <class T>
void BM_Write(benchmark::State& state, const std::string& (*doc)()) {
  const std::string& text = doc();
  const T value = *apm::json::Decode<T>(text);
  std::string out;
  for (auto _ : state) {
    // EncodeAppend adds to the end of out, so without this the string would grow by a whole
    // document per iteration. Clearing keeps the capacity, so later iterations do not pay for
    // growing the buffer.
    out.clear();
    if (!apm::json::EncodeAppend(value, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the bytes written, not those of the input text. The value is const, so the size of the
  // last output stands for every iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// These wrappers fix the record type, so the registered names tell the two documents apart.
void BM_ReadAndBindTraces(benchmark::State& s, const std::string& (*d)()) { BM_ReadAndBind<TraceList>(s, d); }
void BM_ReadAndBindConfig(benchmark::State& s, const std::string& (*d)()) { BM_ReadAndBind<ConfigAnswer>(s, d); }
void BM_WriteTraces(benchmark::State& s, const std::string& (*d)()) { BM_Write<TraceList>(s, d); }
void BM_WriteConfig(benchmark::State& s, const std::string& (*d)()) { BM_Write<ConfigAnswer>(s, d); }

// Registration passes the address of the text function, not the text. A document is therefore
// generated only when the first benchmark that uses it runs, and filtering out one group also
// avoids building its text.
BENCHMARK_CAPTURE(BM_SimdjsonDomParse, traces, &TraceListText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadSkipOnly, traces, &TraceListText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadAndBindTraces, traces, &TraceListText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteTraces, traces, &TraceListText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SimdjsonDomParse, config, &ConfigText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadSkipOnly, config, &ConfigText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadAndBindConfig, config, &ConfigText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteConfig, config, &ConfigText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
