/*
 * Tests the JSON form of three groups of records: server metadata, traces and configuration. Most
 * tests decode a text, encode the record and look at the exact text written, because key order,
 * omitted members and the difference between null and empty are part of the format. Fixtures and
 * randomly generated records also go through decode and encode twice, and both texts must be
 * identical. Other tests list inputs that must be refused, such as numbers outside their type,
 * wrong kinds of value and trailing text. Random records come from generators with fixed seeds, so
 * a failure can be repeated.
 */
#include "apm/records/config.h"
#include "apm/records/server_metadata.h"
#include "apm/records/traces.h"

#include <bit>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using apm::json::Decode;
using apm::json::Encode;
using apm::json::ErrorCode;
using namespace apm::records;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/apm/records/fixtures/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that cannot be opened also leaves the stream empty, so a missing fixture is reported
  // here by name.
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// Encodes a value and records a test failure if that does not work. The placeholder returned then
// is no JSON, so a later comparison with real text fails as well instead of passing by chance.
template <class T>
std::string Enc(const T& v) {
  auto r = Encode(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : "<error>";
}

// Decode, encode, decode, encode: the two texts written must be identical.
template <class T>
std::string Stable(std::string_view doc) {
  auto first = Decode<T>(doc);
  EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().message);
  // EXPECT does not leave the function, so the return is needed before the value is used.
  if (!first) return {};
  const std::string once = Enc(*first);
  auto second = Decode<T>(once);
  EXPECT_TRUE(second.has_value()) << (second ? "" : second.error().message) << "\n" << once;
  if (!second) return {};
  // The comparison is with the first text written and not with doc, which may contain blanks,
  // unknown members or another key order.
  EXPECT_EQ(Enc(*second), once);
  return once;
}

// A plain, case-sensitive substring search. The commas and braces in the patterns matter: they pin
// down which member comes next.
bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------
// Server metadata

TEST(ServerMetadata, FixtureRoundTripKeepsOnlyListedMembers) {
  // Stable checks the texts; the record is decoded once more below because Stable returns the text
  // and not the record.
  const std::string out = Stable<AggregatedMeasurementsMap>(Fixture("server_metadata.json"));
  auto m = Decode<AggregatedMeasurementsMap>(Fixture("server_metadata.json"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Server, "\"web-07.example.internal\"");  // trimming is the endpoint's business
  EXPECT_EQ(m->DebugInfo.Phpinfo.Web.Sapi, "fpm-fcgi");
  EXPECT_EQ(m->DebugInfo.Phpinfo.Cli.RuntimeInfo.OpcacheNumCachedKeys, 1000.0);
  EXPECT_EQ(m->DebugInfo.RecentJsonMarshallingErrors, 0u);  // not transmitted: never read
  for (std::string_view gone : {"future_member", "applications", "extra_daemon_counter", "unknown_future_member",
                                "Recent", "RecentJsonMarshallingErrors"})
    EXPECT_FALSE(Has(out, gone)) << gone;
  // Numbers read into doubles are written in short form: 1.5 stays 1.5, and a zero is written as 0
  // without a decimal point.
  EXPECT_TRUE(Has(out, R"("opcache.used_memory":1.5,)")) << out;
  EXPECT_TRUE(Has(out, R"("opcache.wasted_memory":0,)")) << out;
  // A missing map is written as null and an empty one as {}, and the next line shows the second
  // case.
  EXPECT_TRUE(Has(out, R"("composer":null,)")) << out;
  EXPECT_TRUE(Has(out, R"("ini_diff":{},)")) << out;
  EXPECT_TRUE(Has(out, R"("source":"apt","phpinfo":{"cli":{"time":1718200000,)")) << out;
  EXPECT_TRUE(Has(out, R"("backend_errors":{"timeouts":1,"connection_errors":0,"server_errors":2,"client_errors":0}})"))
      << out;
  // rfind with position 0 can match at the very start alone, so this tests how the text begins.
  EXPECT_EQ(
      out.rfind(
          R"({"lastRev":1718203311,"apps":["zq_KAbCdEfGhIjKlMnOpQrSt090a1b2c","0123456789abcdef0123456789abcdef"],"server":"\"web-07.example.internal\"","server_type":1,"time":1718203380,)",
          0),
      0u)
      << out;
  // The raw string needs the x delimiter because the operating system name ends in a parenthesis
  // followed by a quote, which would close a plain raw string.
  EXPECT_TRUE(Has(
      out,
      R"x("vars":{"dv":"1.9.3","hostname":"web-07","os":"Debian GNU/Linux 12 (bookworm)","php_version":"8.2.12"},"env":"production","req":18234,"debug":{)x"))
      << out;
}

TEST(ServerMetadata, MissingDebugIsWrittenInFullWithZeros) {
  const std::string out = Enc(*Decode<AggregatedMeasurementsMap>(R"({"server":"s"})"));
  // The web and cli members have the same type, so one text serves for both. Scalars appear as
  // zero, false or "", and the maps extensions, ini_diff and composer as null.
  const std::string payload =
      R"({"time":0,"service":"","api_key":"","sapi":"","fpm_args":"","pid":0,"ppid":0,"extensions":null,)"
      R"("quorvane":{"dynamic_tracepoints":{"web":0,"cli":0,"interval":0},"enable_cli":0,"log_segfaults":0,)"
      R"("slow_sql":0,"deprecations":0,"warnings":0,"notices":0,"collect":"","monitor":"","sample_rate":0},)"
      R"("ini_diff":null,"php":{"opcache.enable":0,"opcache.memory_consumption":0,)"
      R"("opcache.max_accelerated_files":0,"opcache.interned_strings_buffer":0,"date.timezone":"",)"
      R"("memory_limit":0,"max_execution_time":0,"default_socket_timeout":0,"display_errors":0,)"
      R"("realpath_cache_size_str":"","open_basedir":0,"zend.assertions":0},)"
      R"("runtime":{"realpath_cache.size":0,"opcache.disabled":0,"opcache.cache_full":0,)"
      R"("opcache.used_memory":0,"opcache.free_memory":0,"opcache.wasted_memory":0,)"
      R"("opcache.interned_free_memory":0,"opcache.interned_buffer_size":0,"opcache.num_cached_keys":0,)"
      R"("opcache.max_cached_keys":0,"opcache.last_restart_time":0,"opcache.oom_restarts":0,)"
      R"("opcache.hash_restarts":0,"opcache.manual_restarts":0,"opcache.preload.memory_consumption":0},)"
      R"("composer":null,"is_web_request":false,"request_type":"","build_provider":"","threads":""})";
  const std::string expected =
      R"({"lastRev":0,"apps":null,"server":"s","server_type":0,"time":0,"vars":null,"env":"","req":0,)"
      R"("debug":{"startup_time":0,"has_seen_socket_traffic":0,"json_unmarshalling_errors":0,)"
      R"("json_marshalling_errors":0,"json_socket_errors":0,"quorvane_backend_errors":0,"measurements":0,)"
      R"("ignoredMeasurements":0,"httpMeasurements":0,"profiles":0,"user_profiles":0,"discarded_profiles":0,)"
      R"("traces":0,"errors":0,"phpinfo_reqs":0,"tracepoints":0,"tracepoints_matched":0,)"
      R"("strategy_limit_overflows":0,"slow_sql_errors_truncated":0,"mid":"","host_type":"",)"
      R"("phpinfo":{"cli":)" +
      payload + R"(,"web":)" + payload +
      R"(},)"
      R"("deprecations":0,"slowsqls":0,"observations":0,"memory_alloc_mb":0,"memory_total_alloc_mb":0,)"
      R"("memory_gc_runs":0,"backend_errors":{"timeouts":0,"connection_errors":0,"server_errors":0,"client_errors":0}}})";
  EXPECT_EQ(out, expected);
  // A bare null decodes without an error and leaves the record at its defaults.
  EXPECT_EQ(Enc(*Decode<AggregatedMeasurementsMap>("null")), Enc(AggregatedMeasurementsMap{}));
}

TEST(ServerMetadata, ListsAndMapsKeepAbsentApartFromEmpty) {
  // Each part ends with the comma that follows the member, so "vars":{} cannot be matched by a map
  // that has entries.
  const struct {
    const char* in;
    const char* part;
  } cases[] = {
      {R"({"apps":[]})", R"("apps":[],)"},     {R"({})", R"("apps":null,)"},
      {R"({"apps":null})", R"("apps":null,)"}, {R"({"vars":null})", R"("vars":null,)"},
      {R"({"vars":{}})", R"("vars":{},)"},     {R"({"vars":{"dv":"1"}})", R"("vars":{"dv":"1"},)"},
  };
  for (const auto& c : cases) {
    auto m = Decode<AggregatedMeasurementsMap>(c.in);
    ASSERT_TRUE(m.has_value()) << c.in;
    EXPECT_TRUE(Has(Enc(*m), c.part)) << c.in << " -> " << Enc(*m);
  }
  // The endpoint adding "dv" to missing variables makes them an object.
  auto m = *Decode<AggregatedMeasurementsMap>("{}");
  // emplace turns the missing map into an empty one, to which the entry is then added.
  m.Variables.emplace()["dv"] = "2.0";
  EXPECT_TRUE(Has(Enc(m), R"("vars":{"dv":"2.0"},)"));
}

TEST(ServerMetadata, ValuesOutsideTheirTypesFailTheDocument) {
  // 4294967296 is one more than 32 unsigned bits can hold. 1e0 is refused although its value is
  // whole, since an integer member takes no exponent. One bad member fails the whole document,
  // however deeply it is nested.
  for (const char* bad : {R"({"debug":{"measurements":4294967296}})", R"({"debug":{"measurements":-1}})",
                          R"({"debug":{"phpinfo":{"cli":{"pid":1.5}}}})", R"({"req":"12"})", R"({"apps":"key"})",
                          R"({"debug":{"mid":{}}})", R"({"server_type":1e0})", R"([])", R"({"vars":{"a":1}})"}) {
    EXPECT_FALSE(Decode<AggregatedMeasurementsMap>(bad).has_value()) << bad;
  }
  // 4294967295 is the largest value that fits and must still be read.
  EXPECT_TRUE(Decode<AggregatedMeasurementsMap>(R"({"debug":{"measurements":4294967295}})").has_value());
}

// ---------------------------------------------------------------------------
// Traces

TEST(Traces, FixtureRoundTrip) {
  // The checks below look at both sides: first the decoded record, then the text written from it.
  const std::string out = Stable<TraceList>(Fixture("traces.json"));
  auto list = Decode<TraceList>(Fixture("traces.json"));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ((*list)->size(), 3u);
  EXPECT_EQ((**list)[1], nullptr);  // a null entry stays absent
  const Profile& p = *(**list)[0];
  EXPECT_FALSE(p.AlwaysKeep);  // not transmitted members are never filled
  EXPECT_FALSE(p.Downstream.has_value());
  // This is 2^64 - 1. Read by way of a double it would be rounded to 2^64, so the digits have to
  // be read as an integer.
  EXPECT_EQ(p.RootTraceId, 18446744073709551615u);
  ASSERT_EQ(p.Spans->size(), 4u);
  EXPECT_EQ((*p.Spans)[0].Batching, (SpanBatch{3, 120}));
  EXPECT_EQ((*p.Spans)[1].Batching, (SpanBatch{0, 7}));
  // A batch of two zeros is present and differs from the null batch of the next span; both survive
  // the round trip.
  EXPECT_EQ((*p.Spans)[2].Batching, (SpanBatch{0, 0}));
  EXPECT_FALSE((*p.Spans)[3].Batching.has_value());
  EXPECT_EQ((*p.Spans)[0].ParentSpanId, "");

  EXPECT_TRUE(Has(out, R"("bt":{"s":3,"d":120}})")) << out;
  EXPECT_TRUE(Has(out, R"("async":true,"bt":{"s":0,"d":7}})")) << out;
  // Missing b, e and a are written as null, while spanId, ms, mc, ec, stack, ev and async are left
  // out when they hold nothing.
  EXPECT_TRUE(Has(out, R"({"n":"cache","b":null,"e":null,"a":null,"i":2,"t":"t-1","bt":{"s":0,"d":0}})")) << out;
  EXPECT_TRUE(Has(out, R"("i":3,"t":"t-1","bt":null})")) << out;
  // Omit-empty members: "line":0, "ev":[], "uid":"", "cid":"", "pid":0, "file":"" disappear.
  EXPECT_TRUE(Has(out, R"({"function":"execute","class":"PDOStatement","file":"/srv/app/Cart.php","type":"-\u003e"})"))
      << out;
  EXPECT_TRUE(Has(
      out,
      R"({"function":"handle","class":"App\\Kernel","line":88,"previousException":{"type":"RuntimeException","message":"boom","code":3}})"))
      << out;
  // mc and ec have their place between ms and stack, so their absence here shows that zeros are
  // left out.
  EXPECT_TRUE(Has(out, R"("ms":1024,"stack":[)")) << out;
  EXPECT_FALSE(Has(out, R"("ev":[])")) << out;
  // The search is case-sensitive, so it does not object to parentSpanId, which is a key of the
  // trace itself.
  EXPECT_FALSE(Has(out, "ParentSpanId")) << out;
  EXPECT_FALSE(Has(out, R"("pid")")) << out;
  EXPECT_FALSE(Has(out, "AlwaysKeep")) << out;
  EXPECT_FALSE(Has(out, "lastCollected")) << out;
  // The line separator U+2028 is written as an escape, and the 64-bit rid keeps each of its
  // digits.
  EXPECT_TRUE(Has(
      out,
      R"("ot":1,"traceId":"t-1","rid":18446744073709551615,"transactionTags":["blue","\u2028line"],"Metrics":null,"ParsedCanary":false})"))
      << out;
  // The absent entry is written as null between its neighbours, so the positions in the list do
  // not shift.
  EXPECT_TRUE(Has(out, R"(,null,{"apiKey":)")) << out;
  EXPECT_TRUE(Has(
      out,
      R"("err":true,"errType":"E_WARNING","service":"shop","spans":null,"traceId":"t-2","transactionTags":null,"Metrics":null,"ParsedCanary":true}])"))
      << out;
  EXPECT_TRUE(Has(out, R"("url":"https://shop.example/checkout?a=1\u0026b=\u003c2\u003e")")) << out;
}

TEST(Traces, EveryMemberIsWrittenUnderItsKeyInOrder) {
  // Every transmitted member holds a value that is not left out, so the text
  // shows each key once, in member order; reading it back gives the record.
  Span span;
  span.Name = "n";
  span.Starts = std::vector<std::int64_t>{1};
  span.Stops = std::vector<std::int64_t>{2};
  span.Annotations.emplace()["a"] = "b";
  span.Index = 3;
  span.SpanId = "sid";
  span.TraceId = "t";
  span.MemoryStart = 4;
  span.MemoryChange = 5;
  span.ErrorCount = 6;
  // The braces fill the members in the order of their declaration, so reordering the struct would
  // change what this line means.
  span.Stack.emplace().push_back({"f", "c", "x.php", 9, "::", PreviousExceptionInfo{"T", "m", -1}});
  span.Events.emplace().push_back({"ev", 1, 2, 3, 4, 5});
  span.IsAsync = true;
  span.Batching = SpanBatch{7, 8};
  Profile p;
  p.UUID = "u";
  p.ApiKey = "k";
  p.Operation = "op";
  p.Callgraph.emplace()["main()"] = {1, 2, 3};
  p.Server = "s";
  p.Environment = "e";
  p.WallTime = 5;
  p.Memory = 6;
  p.Error = true;
  p.StatusCode = 500;
  p.ErrorType = "E";
  p.Service = "svc";
  p.Spans.emplace().push_back(span);
  p.Variables.emplace()["v"] = "1";
  p.OperationType = 2;
  p.CorrelationId = "c";
  p.TraceId = "t";
  p.ParentTraceId = 7;
  p.ParentSpanId = "ps";
  p.RootTraceId = 8;
  p.TransactionTags.emplace().push_back("tag");
  p.ParsedCanary = true;
  // The list holds a copy of p, and p stays available for the comparison at the end.
  const TraceList list{std::vector{std::make_shared<Profile>(p)}};
  const std::string text =
      R"x([{"uid":"u","apiKey":"k","op":"op","data":{"main()":{"ct":1,"wt":2,"pmu":3}},"server":"s",)x"
      R"("env":"e","wt":5,"mem":6,"err":true,"status_code":500,"errType":"E","service":"svc",)"
      R"("spans":[{"n":"n","b":[1],"e":[2],"a":{"a":"b"},"i":3,"spanId":"sid","t":"t","ms":4,"mc":5,)"
      R"("ec":6,"stack":[{"function":"f","class":"c","file":"x.php","line":9,"type":"::",)"
      R"("previousException":{"type":"T","message":"m","code":-1}}],)"
      R"("ev":[{"v":"ev","t":1,"d":2,"ms":3,"mc":4,"c":5}],"async":true,"bt":{"s":7,"d":8}}],)"
      R"("vars":{"v":"1"},"ot":2,"cid":"c","traceId":"t","pid":7,"parentSpanId":"ps","rid":8,)"
      R"("transactionTags":["tag"],"Metrics":null,"ParsedCanary":true}])";
  EXPECT_EQ(Enc(list), text);
  auto back = Decode<TraceList>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  ASSERT_EQ((*back)->size(), 1u);
  // Compares the records themselves, which would reveal a member that is written but read into the
  // wrong place.
  EXPECT_TRUE(*(**back)[0] == p);
}

TEST(Traces, SpanBatchHasItsOwnStrictReader) {
  // want counts for the accepted cases; the refused ones leave it empty.
  const struct {
    const char* bt;
    bool ok;
    SpanBatch want;
  } cases[] = {
      {R"({"s":3,"d":120})", true, {3, 120}},
      {R"({"d":7})", true, {0, 7}},
      {R"({"S":9,"D":9})", true, {0, 0}},  // keys are compared exactly
      {R"({"\u0073":4})", true, {4, 0}},   // after unescaping
      {R"({"s":2,"other":{"x":[1,{"y":[]}]},"ss":1,"":5})", true, {2, 0}},
      {R"({"s":1,"s":5,"d":null})", true, {5, 0}},
      {R"({"s":18446744073709551615})", true, {18446744073709551615u, 0}},
      {R"({})", true, {0, 0}},
      {R"({"s":-1})", false, {}},
      {R"({"s":-0})", false, {}},
      {R"({"s":1.0})", false, {}},
      {R"({"d":1e2})", false, {}},
      {R"({"s":18446744073709551616})", false, {}},
      {R"({"s":"1"})", false, {}},
      {R"({"s":true})", false, {}},
      {R"("text")", false, {}},
      {R"(5)", false, {}},
      {R"([])", false, {}},
  };
  for (const auto& c : cases) {
    // The batch is placed in a span inside a trace, so it is read the way it occurs in real input.
    const std::string doc = std::string(R"([{"spans":[{"bt":)") + c.bt + "}]}]";
    auto list = Decode<TraceList>(doc);
    // ASSERT stops the test on a mismatch; otherwise the code below could use a list that was not
    // decoded.
    ASSERT_EQ(list.has_value(), c.ok) << c.bt;
    if (c.ok) {
      const Span& s = (*(**list)[0]->Spans)[0];
      EXPECT_EQ(s.Batching, c.want) << c.bt;
    }
  }
  std::string out;
  apm::json::Writer w(out);
  // Calls the writer directly to show that a zero duration is written and not left out, and that
  // the largest 64-bit count keeps its digits.
  WriteSpanBatch(w, {18446744073709551615u, 0});
  EXPECT_EQ(out, R"({"s":18446744073709551615,"d":0})");
}

TEST(Traces, MetricsMustBeNullOrMissing) {
  EXPECT_TRUE(Decode<TraceList>(R"([{"Metrics":null}])").has_value());
  EXPECT_TRUE(Decode<TraceList>(R"([{}])").has_value());
  // The lower-case key in the last case is refused too, so the keys of a trace match in any letter
  // case, unlike those of a span batch.
  for (const char* bad : {R"([{"Metrics":{}}])", R"([{"Metrics":0}])", R"([{"Metrics":[]}])", R"([{"metrics":"x"}])"}) {
    auto r = Decode<TraceList>(bad);
    ASSERT_FALSE(r.has_value()) << bad;
  }
}

TEST(Traces, TraceListMustBeOneList) {
  // There are two levels here: decoding null succeeds, and the list it yields is absent. Checking
  // just the outer level would miss the difference.
  auto absent = Decode<TraceList>("null");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(Enc(*absent), "null");
  // The cases cover a wrong outer type, wrong elements, text after the list, a fraction for a
  // whole number and a negative value for an unsigned one.
  for (const char* bad : {"{}", R"("x")", "[1]", "[[]]", "[{}] []", R"([{"wt":1.5}])", R"([{"pid":-1}])"})
    EXPECT_FALSE(Decode<TraceList>(bad).has_value()) << bad;
  // A slice of a list is written like a list.
  auto list = *Decode<TraceList>(R"([{"op":"a"},{"op":"b"},{"op":"c"}])");
  // The slice refers to the elements b and c inside list and does not own them, so list must
  // outlive it.
  const std::span<const std::shared_ptr<Profile>> slice(list->data() + 1, 2);
  const std::string out = Enc(slice);
  // The ten characters run from the opening bracket to the quote after apiKey. apiKey comes first
  // because an empty uid is left out.
  EXPECT_EQ(out.substr(0, 10), R"([{"apiKey")");
  EXPECT_TRUE(Has(out, R"("op":"b")") && Has(out, R"("op":"c")") && !Has(out, R"("op":"a")"));
}

// "{}" is a whole trace record, several hundred bytes for three bytes of
// JSON: a list of them stops at the default memory budget, while a trace list
// of real traces several times the size of this one is read.
TEST(Traces, ListOfEmptyTracesStopsAtTheMemoryBudget) {
  std::string empties = "[{}";
  // Counting starts at 1 because the first element is already there: 3 + 99999 * 3 + 1 gives
  // 300001 bytes for 100000 traces.
  for (int i = 1; i < 100000; ++i) empties += ",{}";
  empties += "]";
  auto r = Decode<TraceList>(empties);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::kTooLarge) << r.error().message;

  const std::string one = Fixture("traces.json");
  std::string real = "[";
  // Takes what lies between the outer brackets of the fixture: it starts after the first one, and
  // the length of rfind - 1 ends just before the last. A comma goes in front of each copy but the
  // first.
  for (int i = 0; i < 1000; ++i) real += (i ? "," : "") + one.substr(1, one.rfind(']') - 1);
  real += "]";
  // Guards the meaning of the test: the accepted list must be more than four times as long, over
  // 1200004 bytes, so text length alone cannot be what stops the first one.
  ASSERT_GT(real.size(), 4 * empties.size());
  auto list = Decode<TraceList>(real);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // The fixture has three entries, null included, so 3000 are expected.
  EXPECT_EQ((*list)->size(), 1000 * (*Decode<TraceList>(one))->size());
}

TEST(Traces, TraceMetadataReadsApplications) {
  // The unknown key x is skipped, and the null application stays in its place in the list.
  auto m = Decode<TraceMetadata>(
      R"({"apps":[{"apiKey":"k1","hasNonDefaultOp":true,"traces":3},null],"env":"prod","server":"web","mid":"m","x":1})");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  ASSERT_EQ(m->Applications->size(), 2u);
  EXPECT_EQ((*m->Applications)[0]->Traces, 3);
  EXPECT_FALSE((*m->Applications)[1].has_value());
  EXPECT_EQ(
      Enc(*m),
      R"({"apps":[{"apiKey":"k1","hasNonDefaultOp":true,"traces":3},null],"env":"prod","server":"web","mid":"m"})");
  // Digits inside quotes are a string and are not converted to a number.
  EXPECT_FALSE(Decode<TraceMetadata>(R"({"apps":[{"traces":"3"}]})").has_value());
}

// ---------------------------------------------------------------------------
// Configuration

TEST(Config, FixtureRoundTrip) {
  const std::string out = Stable<ConfigAnswer>(Fixture("config_answer.json"));
  auto answer = Decode<ConfigAnswer>(Fixture("config_answer.json"));
  ASSERT_TRUE(answer.has_value());
  // The first star opens the decode result and the second the map, which would be absent for a
  // null document.
  const auto& servers = **answer;
  ASSERT_EQ(servers.size(), 2u);
  // A server with a null answer keeps its key, so it can be told apart from a server that is not
  // listed.
  EXPECT_FALSE(servers.at("cli-01").has_value());
  const ApplicationConfig& app = *servers.at("web-07.example.internal")->Config->at("zq_KAbCdEfGhIjKlMnOpQrSt090a1b2c");
  EXPECT_FALSE(app.isFetched);
  EXPECT_FALSE(app.TracepointsForExtension.has_value());
  EXPECT_EQ(app.Tracepoints->count(9), 1u);  // "+9" is read as 9
  // The offset is kept in minutes: +02:00 is 120.
  EXPECT_EQ(app.Operations->at("GET /checkout").LastCollected.offsetMinutes, 120);

  // The rule with id 10 comes first, before 9: the keys are written in text order, where "10"
  // sorts before "9", and not by their numeric value.
  EXPECT_TRUE(Has(out, R"("boosts":{"10":{"transaction":"GET /checkout","until_date":"2024-05-02T00:00:00Z",)")) << out;
  EXPECT_TRUE(Has(out, R"("annotations":{"reason":"slow \u003ccheckout\u003e \u0026 cart"},)")) << out;
  // Nanoseconds and the offset are written back unchanged. A time that was not given appears as
  // the first of January of year 1, and transaction_tags follow the same text order as the rules.
  EXPECT_TRUE(Has(
      out, R"("callgraph_until":"2024-05-01T12:30:00.123456789-05:00","transaction_tags":{"10":"green","9":"blue"}},)"
           R"("9":{"transaction":"index.php","until_date":"0001-01-01T00:00:00Z","until_count":0,)"
           R"("annotations":null,"threshold_ms":0,"threshold_memory_mb":0,"reference_id":"",)"
           R"("enable_callgraph":false,"callgraph_until":"0001-01-01T00:00:00Z","transaction_tags":null}},)"))
      << out;
  // The second callback has no class, so its c is left out, while fn is written for both.
  EXPECT_TRUE(Has(out, R"("callbacks":{"1":{"c":"App\\Kernel","fn":"handle"},"2":{"fn":"strlen"}},"service_config":)"))
      << out;
  EXPECT_TRUE(Has(
      out,
      R"("ops":{"GET /checkout":{"lc":"2024-05-01T10:00:00.5+02:00","f":3,"rtt":400},"index.php":{"lc":"0001-01-01T00:00:00Z","f":0,"rtt":0}},)"))
      << out;
  EXPECT_TRUE(Has(out, R"("0123456789abcdef0123456789abcdef":null,"zq_K)")) << out;
  EXPECT_TRUE(Has(out, R"("transaction_tags":1,"transaction_tags_monitoring":true}})")) << out;
  EXPECT_TRUE(Has(out, R"({"cli-01":null,"web-07.example.internal":{"ok":true,)")) << out;
  EXPECT_TRUE(Has(out, R"("lowest_maintained_php_version":"8.1","submit_interval":5}})")) << out;
  for (std::string_view gone : {"tracepoints_for_extension", "isFetched", "backend_only"})
    EXPECT_FALSE(Has(out, gone)) << gone;
}

TEST(Config, EveryMemberIsWrittenUnderItsKeyInOrder) {
  // The time has a fraction and an offset that must come back in the same form, neither padded
  // with zeros nor turned into UTC.
  const apm::json::Time until = *apm::json::ParseTime("2024-05-01T10:00:00.25+02:00");
  ApplicationConfig a;
  a.Disabled = a.ErrorsEnabled = a.ErrorsCodeEnabled = a.RealtimeEnabled = true;
  a.TransactionDetailsEnabled = a.TransactionDownstreamEnabled = a.MemoryProfilerEnabled = true;
  a.NumKeepTraces = 3;
  a.NumMaxSpans = 4;
  a.NoSpanSqlHttp = a.ShellDetails = true;
  a.Operations.emplace()["op"] = {until, 5, 6};
  // The values stand in member order. They differ where the type allows it, so two numbers that
  // change places would show in the text.
  TracepointRule rule{"tx", until, 7,     std::map<std::string, std::string>{{"a", "b"}}, 8, 9,
                      "r",  true,  until, std::map<std::int64_t, std::string>{{2, "t"}}};
  a.Tracepoints.emplace()[10] = rule;
  a.Callbacks.emplace()[1] = {"C", "fn"};
  a.ServiceConfig.emplace()["svc"] = {true, 11};
  a.Services.emplace()["svc"] = 1;
  a.InactiveServices.emplace()["old"] = true;
  a.ForceDefaultService = a.FullVisibilitySamplingOnly = true;
  a.Features.emplace()["f"] = true;
  a.TracesBatch = 12;
  a.MaxNumStacktraces = 13;
  a.MinSqlLongQueryTimeMs = 14;
  a.Lockdown = true;
  a.FilteredVariables.emplace()["pw"] = 1;
  a.FilteredShellCommands.emplace()["rm"] = 2;
  a.SamplingStrategy = 15;
  a.DeprecationTracking = a.ExternalHttpRequestMonitoring = a.ExternalHttpRequestDetails = true;
  a.TransactionTagsSupport = 16;
  a.TransactionTagsMonitoring = true;
  // Built from plain values in member order; the flag in front and the one after the map are
  // separate members, ok and disabled.
  ConfigResponse c{true, 1, 2, std::map<std::string, std::optional<ApplicationConfig>>{{"k", a}}, true, "8.1", 60};
  const std::string time = R"("2024-05-01T10:00:00.25+02:00")";
  // The text is joined from pieces because the same time occurs three times in it.
  const std::string text = R"({"ok":true,"rev":1,"rateLimit":2,"config":{"k":{"disabled":true,"errors":true,)"
                           R"("errorsCode":true,"realtime":true,"tx_details":true,"tx_downstream":true,)"
                           R"("memory_profiler":true,"num_keep_traces":3,"num_max_spans":4,"no_span_sql_http":true,)"
                           R"("shell_details":true,"ops":{"op":{"lc":)" +
                           time +
                           R"(,"f":5,"rtt":6}},)"
                           R"("boosts":{"10":{"transaction":"tx","until_date":)" +
                           time +
                           R"(,"until_count":7,)"
                           R"("annotations":{"a":"b"},"threshold_ms":8,"threshold_memory_mb":9,"reference_id":"r",)"
                           R"("enable_callgraph":true,"callgraph_until":)" +
                           time +
                           R"(,"transaction_tags":{"2":"t"}}},)"
                           R"("callbacks":{"1":{"c":"C","fn":"fn"}},)"
                           R"("service_config":{"svc":{"active":true,"response_time_target":11}},"services":{"svc":1},)"
                           R"("inactive_services":{"old":true},"force_default_service":true,)"
                           R"("full_visibility_sampling_only":true,"features":{"f":true},"traces_batch":12,)"
                           R"("max_num_stacktraces":13,"min_sql_long_query_time_ms":14,"lockdown":true,)"
                           R"("filtered_variables":{"pw":1},"filtered_shell_commands":{"rm":2},"sampling":15,)"
                           R"("deprecation_tracking":true,"external_http_request_monitoring":true,)"
                           R"("external_http_request_details":true,"transaction_tags":16,)"
                           R"("transaction_tags_monitoring":true}},"disabled":true,)"
                           R"("lowest_maintained_php_version":"8.1","submit_interval":60})";
  EXPECT_EQ(Enc(c), text);
  auto back = Decode<ConfigResponse>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Equality of the records confirms that each value was read back into the member it came from.
  EXPECT_TRUE(*back == c);
}

TEST(Config, MadeUpRecordIsWrittenExactly) {
  // Apart from the interval the record has its defaults, so the missing map is null and the rest
  // are zero, false or an empty string.
  ConfigResponse c;
  c.SubmitInterval = 10;
  EXPECT_EQ(
      Enc(c),
      R"({"ok":false,"rev":0,"rateLimit":0,"config":null,"disabled":false,"lowest_maintained_php_version":"","submit_interval":10})");
}

TEST(Config, ApplicationConfigMembers) {
  // Empty maps in the input must stay {} and service_config, which is not given, must be null.
  auto app = Decode<ApplicationConfig>(R"({"ops":{},"boosts":{},"callbacks":{"3":{"fn":"f"}}})");
  ASSERT_TRUE(app.has_value());
  std::string out = Enc(*app);
  EXPECT_TRUE(Has(out, R"("ops":{},"boosts":{},"callbacks":{"3":{"fn":"f"}},"service_config":null,)")) << out;
  out = Enc(*Decode<ApplicationConfig>("{}"));
  EXPECT_TRUE(Has(out, R"("ops":null,"boosts":null,"callbacks":null,)")) << out;
  // Never written even when filled in memory.
  ApplicationConfig filled;
  // Filling both members and getting the text of a default record proves that the writer skips
  // them.
  filled.TracepointsForExtension.emplace()[1].ReferenceId = "r";
  filled.isFetched = true;
  EXPECT_EQ(Enc(filled), Enc(ApplicationConfig{}));
  // Keys of number maps must be whole numbers that fit into 64 signed bits, so "x", "1.5", "" and
  // a number of twenty nines are refused. Times must be strings in the expected format, and a flag
  // does not accept 1.
  for (const char* bad : {R"({"boosts":{"x":{}}})", R"({"boosts":{"1.5":{}}})", R"({"boosts":{"":{}}})",
                          R"({"callbacks":{"99999999999999999999":{}}})", R"({"ops":{"a":{"lc":"yesterday"}}})",
                          R"({"ops":{"a":{"lc":1}}})", R"({"features":{"a":1}})", R"({"traces_batch":2.5})"})
    EXPECT_FALSE(Decode<ApplicationConfig>(bad).has_value()) << bad;
  // The smallest signed 64-bit value is a valid key. A reader that parses the digits first and
  // negates afterwards would overflow here.
  EXPECT_TRUE(Decode<ApplicationConfig>(R"({"boosts":{"-9223372036854775808":{}}})").has_value());
  // The last case is a valid document with text behind it, which is refused as a whole.
  for (const char* bad : {"[]", R"({"s":[]})", R"({"s":{"ok":1}})", R"({"s":{}} x)"})
    EXPECT_FALSE(Decode<ConfigAnswer>(bad).has_value()) << bad;
}

// ---------------------------------------------------------------------------
// Decode, encode, decode, encode over generated documents: random records are
// written once, and from then on the two texts must be identical.

std::string RandomText(std::mt19937_64& rng) {
  // Mixes characters that need escaping with multi-byte ones. "\xFF", the cut-off "\xE2\x82" and
  // the encoded surrogate "\xED\xA0\x80" are invalid UTF-8, and neighbouring pieces may form new
  // sequences.
  static const std::string pieces[] = {"a",
                                       "Z",
                                       "<",
                                       ">",
                                       "&",
                                       "\"",
                                       "\\",
                                       "\n",
                                       "\x01",
                                       "\x7f",
                                       "\xC3\xA9",
                                       "\xE2\x80\xA8",
                                       "\xF0\x9F\x98\x80",
                                       "\xFF",
                                       "\xE2\x82",
                                       "\xED\xA0\x80",
                                       " ",
                                       "/"};
  std::string s;
  // Up to five pieces are joined. Zero is possible, so members that are left out when empty are
  // covered too.
  const int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s;
}

// Draws from five kinds of number so that both short and very long decimal forms occur, rather
// than from one even range.
double RandomDouble(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0:
      return 0;
    case 1:
      return static_cast<double>(static_cast<std::int64_t>(rng())) / 1000.0;
    case 2:
      // The exponent runs from -100 to 99, which gives very small and very large values with few
      // significant bits.
      return std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 200) - 100);
    case 3:
      return 1e21 * static_cast<double>(rng() % 7);
    default:
      // The mask clears the sign and the lowest exponent bit. The exponent can then never be all
      // ones, so infinity and NaN, which JSON cannot express, do not occur.
      return std::bit_cast<double>(rng() & 0x7FEFFFFFFFFFFFFFull);
  }
}

// Fills a trace at random. Each optional member is present about half of the time, so missing,
// empty and filled ones all turn up over many runs.
Profile RandomProfile(std::mt19937_64& rng) {
  Profile p;
  p.UUID = RandomText(rng);
  p.ApiKey = RandomText(rng);
  p.Operation = RandomText(rng);
  if (rng() % 2) {
    auto& cg = p.Callgraph.emplace();
    // Counts down from 0, 1 or 2. Zero leaves a map that is present but empty, and equal random
    // keys can make it smaller than the count.
    for (int i = static_cast<int>(rng() % 3); i > 0; --i)
      cg[RandomText(rng)] = {static_cast<std::int64_t>(rng()), -1, static_cast<std::int64_t>(rng() % 2)};
  }
  p.WallTime = static_cast<std::int64_t>(rng());
  p.Error = rng() % 2;
  p.StatusCode = static_cast<std::int64_t>(rng() % 3) * 200;
  // Zero is drawn on purpose about half of the time, because pid is left out of the text then.
  p.ParentTraceId = rng() % 2 ? rng() : 0;
  if (rng() % 2) {
    auto& spans = p.Spans.emplace();
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
      Span s;
      s.Name = RandomText(rng);
      s.Starts = std::vector<std::int64_t>{static_cast<std::int64_t>(rng())};
      if (rng() % 2) s.Annotations.emplace()[RandomText(rng)] = RandomText(rng);
      s.Index = rng();
      s.MemoryChange = rng() % 2;
      // Values in braces are evaluated from left to right, so the order of the random draws is
      // fixed. The cast keeps the low eight bits.
      if (rng() % 2) s.Events.emplace().push_back({RandomText(rng), rng(), 1, 2, 3, static_cast<std::uint8_t>(rng())});
      if (rng() % 2) s.Batching = SpanBatch{rng(), rng()};
      if (rng() % 2)
        s.Stack.emplace().push_back(
            {RandomText(rng), "", RandomText(rng), 0, "", PreviousExceptionInfo{"t", RandomText(rng), -1}});
      spans.push_back(std::move(s));
    }
  }
  if (rng() % 2) p.TransactionTags.emplace().push_back(RandomText(rng));
  return p;
}

AggregatedMeasurementsMap RandomMetadata(std::mt19937_64& rng) {
  AggregatedMeasurementsMap m;
  m.LastRevision = static_cast<std::int64_t>(rng());
  if (rng() % 2) m.Apps.emplace().push_back(RandomText(rng));
  m.Server = RandomText(rng);
  if (rng() % 2) m.Variables.emplace()[RandomText(rng)] = RandomText(rng);
  // The cast keeps the low 32 bits, so values over the full range of the member occur.
  m.DebugInfo.Measurements = static_cast<std::uint32_t>(rng());
  m.DebugInfo.InstallationSource = RandomText(rng);
  // The web and cli sides get separate random numbers, so mixing them up would be noticed.
  m.DebugInfo.Phpinfo.Web.RuntimeInfo.OpcacheUsedMemory = RandomDouble(rng);
  m.DebugInfo.Phpinfo.Cli.RuntimeInfo.OpcacheFreeMemory = RandomDouble(rng);
  m.DebugInfo.Phpinfo.Cli.Extensions.emplace()[RandomText(rng)] = RandomText(rng);
  m.DebugInfo.BackendErrors.ClientErrors = static_cast<std::uint32_t>(rng());
  return m;
}

ConfigResponse RandomConfig(std::mt19937_64& rng) {
  ConfigResponse c;
  c.Revision = static_cast<std::int64_t>(rng());
  c.LowestMaintainedPhpVersion = RandomText(rng);
  auto& apps = c.Config.emplace();
  // One application is null and one is filled, so both forms are written each time.
  apps[RandomText(rng)] = std::nullopt;
  // No piece of RandomText contains a k, so this key always differs from the one above and the
  // null entry is not overwritten.
  ApplicationConfig& a = apps[RandomText(rng) + "k"].emplace();
  a.NumKeepTraces = static_cast<std::int64_t>(rng());
  auto& rules = a.Tracepoints.emplace();
  for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
    TracepointRule& r = rules[static_cast<std::int64_t>(rng())];
    // The nanoseconds stay below one second, and the offset runs from -719 to 719 minutes, just
    // under twelve hours either way.
    r.UntilDate =
        apm::json::Time{static_cast<std::int64_t>(rng() % 253402300799), static_cast<std::uint32_t>(rng() % 1000000000),
                        static_cast<std::int32_t>(rng() % 1439) - 719};
    r.TransactionTags.emplace()[static_cast<std::int64_t>(rng() % 20)] = RandomText(rng);
  }
  a.Operations.emplace()[RandomText(rng)] = {apm::json::Time{}, static_cast<std::int64_t>(rng()), 1};
  a.Features.emplace()[RandomText(rng)] = rng() % 2;
  return c;
}

// Starts from encoded records and not from handwritten text. Invalid UTF-8 may be changed by the
// first encoding, which is why texts are compared here and not records.
TEST(Property, DecodeEncodeTwiceGivesIdenticalBytes) {
  std::mt19937_64 rng(20240501);
  for (int i = 0; i < 300; ++i) {
    // in_place makes a list that is present and empty. A default TraceList would be absent, and
    // push_back needs a list.
    TraceList list(std::in_place);
    for (int k = static_cast<int>(rng() % 3); k > 0; --k)
      list->push_back(rng() % 4 ? std::make_shared<Profile>(RandomProfile(rng)) : nullptr);
    Stable<TraceList>(Enc(list));
    Stable<AggregatedMeasurementsMap>(Enc(RandomMetadata(rng)));
    // The same holds for the map: it has to exist before an entry is added.
    ConfigAnswer answer(std::in_place);
    (*answer)[RandomText(rng)] = RandomConfig(rng);
    Stable<ConfigAnswer>(Enc(answer));
    // Stops at the first failing round and names it; the rounds share one generator, so later ones
    // depend on what was drawn before.
    if (HasFailure()) {
      ADD_FAILURE() << "iteration " << i;
      break;
    }
  }
}

TEST(Property, ValuesSurviveOneRoundTrip) {
  // Valid UTF-8 texts, every number and every time come back equal.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    ConfigResponse c = RandomConfig(rng);
    auto back = Decode<ConfigResponse>(Enc(c));
    ASSERT_TRUE(back.has_value());
    // Texts may hold invalid UTF-8 here, so compare the application by its
    // numbers and times only.
    const ApplicationConfig* sent = nullptr;
    // RandomConfig makes exactly one application that is not null, so the loop finds it without
    // knowing its key, which may have changed if it was invalid UTF-8.
    for (auto& [k, v] : *c.Config)
      if (v) sent = &*v;
    const ApplicationConfig* got = nullptr;
    for (auto& [k, v] : *back->Config)
      if (v) got = &*v;
    // Both pointers must be set before they are used below; a null one would mean that the
    // application was lost.
    ASSERT_TRUE(sent && got);
    EXPECT_EQ(got->NumKeepTraces, sent->NumKeepTraces);
    ASSERT_EQ(got->Tracepoints->size(), sent->Tracepoints->size());
    for (auto& [id, rule] : *sent->Tracepoints) {
      // ASSERT is needed because at() throws for a missing id.
      ASSERT_EQ(got->Tracepoints->count(id), 1u) << id;
      EXPECT_EQ(got->Tracepoints->at(id).UntilDate, rule.UntilDate);
    }
    AggregatedMeasurementsMap m = RandomMetadata(rng);
    auto mb = Decode<AggregatedMeasurementsMap>(Enc(m));
    ASSERT_TRUE(mb.has_value());
    // Compares for exact equality and not within a tolerance: the decimal text must have enough
    // digits to give back the same double.
    EXPECT_EQ(mb->DebugInfo.Phpinfo.Web.RuntimeInfo.OpcacheUsedMemory,
              m.DebugInfo.Phpinfo.Web.RuntimeInfo.OpcacheUsedMemory);
    EXPECT_EQ(mb->DebugInfo.Phpinfo.Cli.RuntimeInfo.OpcacheFreeMemory,
              m.DebugInfo.Phpinfo.Cli.RuntimeInfo.OpcacheFreeMemory);
    EXPECT_EQ(mb->LastRevision, m.LastRevision);
  }
}

}  // namespace
