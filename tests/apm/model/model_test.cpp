#include "apm/model/model.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "apm/util/log.h"
#include "upload_generator.h"

namespace apm::model {
namespace {

AggregatedMeasurements DecodeAggregate(std::string_view text) {
  auto r = json::Decode<AggregatedMeasurements>(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? std::move(*r) : AggregatedMeasurements{};
}

std::string EncodeOrDie(const AggregatedMeasurements& m) {
  auto r = json::Encode(m);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

// Collects the standard log while alive.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()), saved_(util::StdLog().Fd()) { util::StdLog().SetFd(fileno(file_)); }
  ~LogCapture() {
    util::StdLog().SetFd(saved_);
    std::fclose(file_);
  }
  std::string Text() {
    std::fflush(file_);
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fileno(file_), buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  FILE* file_;
  int saved_;
};

Histogram HistogramOf(std::initializer_list<std::pair<int64_t, int64_t>> values) {
  Histogram h(kServiceLowest, kServiceHighest, kServiceSignificantFigures);
  for (auto [v, n] : values) h.RecordValues(v, n);
  return h;
}

// A daemon's upload for one application, in the writer's own canonical form
// (member order, sorted keys, no blanks) so that it survives a round trip
// byte for byte.
constexpr std::string_view kUploadTemplate =
    R"({"services":{"__default":{"id":"daemon-default","operations":{"GET /":{"id":"op-1",)"
    R"("histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-20,3,-5,1]},"requests":4,"pageCacheHits":1,)"
    R"("dropped":1,"avg":22,"max":40,"impact":88,"wt95":40,"errors":1,"rtx":2,"mem_avg":2048,"mem_max":4096,)"
    R"("downstream":{"db":{"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-3,2]},"requests":2,"dropped":1}}},)"
    R"("POST /login":{"id":"op-2","histogram":null,"requests":1,"avg":5,"max":5,"impact":5,"wt95":5,)"
    R"("errors":0,"rtx":0,"mem_avg":100,"mem_max":100,"downstream":null}},)"
    R"("histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-5,1,-14,3,-5,1]},"requests":5,"crawlers":1,)"
    R"("dropped":3,"errors":1,"rtx":2,"errorTypes":{"E_WARNING":1},"statusCodes":{"200":4,"500":1},)"
    R"("downstream":{"api.example.com":{"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[7]},"requests":7}},)"
    R"("observations":[{"state":1,"origin":"web1","type":"php","value":"8.2"}],)"
    R"("process_groups":{"fpm-www":{"process_group":{"identifier":"fpm-www","php_version":"8.2.1",)"
    R"("name":"www","type":1},"phpinfo":@PHPINFO@,"requests":5}},"process_group":null,)"
    R"("error_observations":["timeout"],"ignored_transactions":{"GET /health":false}}},)"
    R"("errors":{"e1":{"id":"e1","error":{"source":"php","file":"/app/a.php","line":12,"code":"",)"
    R"("type":2,"trace":[{"function":"f","arguments":["1"],"file":"/app/a.php","line":3,"code":"x();",)"
    R"("previousException":{"type":"LogicException","message":"inner","code":7}}],)"
    R"("message":"Boom \u003cb\u003e","annotations":{"server.host":"web1"},"RecordedAt":1700000000},)"
    R"("ops":{"GET /":1},"num":1,"service":"__default"}},"vars":{"dv":"1.2.3"},)"
    R"("Deprecations":{"d1":{"id":"d1","error":{"source":"php","file":"/app/b.php","line":7,"code":"",)"
    R"("type":"E_DEPRECATED","trace":null,"message":"old","annotations":null,"RecordedAt":0},)"
    R"("ops":null,"num":2}}})";

// The fixture with a PHP set-up in the records library's own form.
const std::string kUpload = [] {
  records::PhpinfoPayload info;
  info.Sapi = "fpm-fcgi";
  info.ProcessId = 4242;
  info.Extensions = {{"json", "8.2.1"}, {"redis", "5.3.7"}};
  info.RuntimeInfo.OpcacheUsedMemory = 1.5;
  std::string text(kUploadTemplate);
  text.replace(text.find("@PHPINFO@"), 9, *json::Encode(info));
  return text;
}();

TEST(Model, FreshAggregateEncodesDefaultService) {
  AggregatedMeasurements m = NewAggregatedMeasurements();
  ASSERT_EQ(m.Services->size(), 1u);
  const std::string id = m.Services->at("__default")->Id;
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_NE(NewAggregatedService()->Id, id);

  const std::string before = R"({"services":{"__default":{"id":")" + id +
                             R"(","operations":{},"histogram":null,"requests":0,"errors":0,"rtx":0,"errorTypes":{},)"
                             R"("downstream":{},"observations":null,"process_groups":{},"process_group":null,)"
                             R"("error_observations":null,)"
                             R"("ignored_transactions":{}}},"errors":{},"vars":{},"Deprecations":{}})";
  EXPECT_EQ(EncodeOrDie(m), before);

  m.ExportHistograms();
  std::string after = before;
  after.replace(after.find(R"("histogram":null)"), 16, R"("histogram":{"ltv":1,"htv":60000,"sf":2})");
  EXPECT_EQ(EncodeOrDie(m), after);
}

TEST(Model, UploadRoundTripsThroughImportAndExport) {
  AggregatedMeasurements m = DecodeAggregate(kUpload);
  EXPECT_EQ(EncodeOrDie(m), kUpload);
  ASSERT_TRUE(m.ImportHistograms().has_value());
  const AggregatedService& svc = *m.Services->at("__default");
  ASSERT_TRUE(svc.responseHistogram.has_value());
  EXPECT_EQ(svc.responseHistogram->TotalCount(), 5);
  EXPECT_FALSE(svc.Operations->at("POST /login")->responseHistogram.has_value());
  m.ExportHistograms();
  EXPECT_EQ(EncodeOrDie(m), kUpload);
}

TEST(Model, ReencodingIsStable) {
  // Blanks, unsorted and differently cased keys, unknown members, repeated
  // keys, nulls and the other snapshot encodings: the first encoding
  // normalises, and from then on decode/encode is the identity.
  const std::string messy = R"( {
    "Vars": {"b": "2", "a": "1"}, "unknown": [1, {"x": null}],
    "SERVICES": {"web": {"Requests": 3, "requests": 4, "histogram": {"sf": 2, "htv": 60000, "ltv": 1,
        "b": {"10": 1, "2": 5}, "c": [], "v": []},
      "statusCodes": {"500": 1, "200": 2}, "operations": null, "observations": [],
      "process_group": {"requests": 2, "process_group": null, "phpinfo": null}},
      "gone": null},
    "errors": {"e": {"error": {"type": {"nested": [1.5, true, null]}, "annotations": {}}, "num": 1}},
    "Deprecations": null } trailing)";
  auto first = json::DecodeFirst<AggregatedMeasurements>(messy);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const std::string once = EncodeOrDie(*first);
  const std::string twice = EncodeOrDie(DecodeAggregate(once));
  EXPECT_EQ(twice, once);
  EXPECT_EQ(EncodeOrDie(DecodeAggregate(twice)), once);
  EXPECT_NE(
      once.find(
          R"("web":{"id":"","operations":null,"histogram":{"ltv":1,"htv":60000,"sf":2,"b":{"10":1,"2":5}},"requests":4,)"),
      std::string::npos)
      << once;
  EXPECT_NE(once.find(R"("vars":{"a":"1","b":"2"})"), std::string::npos) << once;
  EXPECT_NE(once.find(R"("type":{"nested":[1.5,true,null]})"), std::string::npos) << once;
}

TEST(Model, SnapshotBindingRules) {
  struct Case {
    const char* doc;
    bool decodes;
  } cases[] = {
      {R"({"ltv":1,"htv":60000,"sf":2,"v":null,"c":null,"b":null})", true},
      {R"({"ltv":1,"htv":60000,"sf":2,"v":[1,null,2]})", true},
      {R"({"ltv":1,"htv":60000,"sf":2,"b":{"-1":1,"+2":3}})", true},  // signed keys; import refuses -1
      {R"({"ltv":1,"htv":60000,"sf":2,"v":[1.5]})", false},
      {R"({"ltv":1,"htv":60000,"sf":2,"v":[1,"2"]})", false},
      {R"({"ltv":1,"htv":60000,"sf":2,"v":{}})", false},
      {R"({"ltv":1,"htv":60000,"sf":2,"c":[18446744073709551616]})", false},
      {R"({"ltv":1,"htv":60000,"sf":2,"b":{"x":1}})", false},
      {R"({"ltv":1.0,"htv":60000,"sf":2})", false},
  };
  for (const auto& c : cases) {
    auto r = json::Decode<HdrSnapshot>(c.doc);
    EXPECT_EQ(r.has_value(), c.decodes) << c.doc;
  }
  auto nulls = json::Decode<HdrSnapshot>(R"({"ltv":1,"htv":60000,"sf":2,"v":[1,null,2]})");
  EXPECT_EQ(nulls->Values, (std::vector<int64_t>{1, 0, 2}));
  auto signedKeys = json::Decode<HdrSnapshot>(R"({"ltv":1,"htv":60000,"sf":2,"b":{"-1":1,"+2":3}})");
  EXPECT_EQ(signedKeys->Buckets, (std::map<int64_t, int64_t>{{-1, 1}, {2, 3}}));
  EXPECT_FALSE(signedKeys->Import().has_value());
}

struct OperationCase {
  int64_t c1, avg1, mem1, c2, avg2, mem2;
  int64_t wantAvg, wantMem;
};

TEST(Model, OperationAveragesTruncatePerSide) {
  const OperationCase cases[] = {
      {3, 100, 100, 1, 200, 200, 125, 125},                              // 75 + 50
      {2, 10, 10, 1, 10, 10, 9, 10},                                     // 6 + 3; memory divides once
      {5, 40, 7, 0, 0, 90, 40, 7},                                       // empty incoming side weighs nothing
      {5, 40, 7, 0, 30, 90, 30, 7},                                      // but an incoming average above 0 replaces
      {0, 0, 0, 4, 50, 60, 50, 60},         {0, 20, 7, 0, 0, 9, 20, 7},  // no requests on either side
      {5, 40, 7, -5, 10, 9, 10, 7},                                      // counts summing to 0: no division
  };
  for (const auto& c : cases) {
    AggregatedOperation to;
    to.Count = c.c1;
    to.Average = c.avg1;
    to.MemoryAvg = c.mem1;
    AggregatedOperation from;
    from.Count = c.c2;
    from.Average = c.avg2;
    from.MemoryAvg = c.mem2;
    to.Merge(from);
    EXPECT_EQ(to.Average, c.wantAvg) << c.c1 << "/" << c.c2;
    EXPECT_EQ(to.MemoryAvg, c.wantMem) << c.c1 << "/" << c.c2;
    EXPECT_EQ(to.Count, c.c1 + c.c2);
  }
}

TEST(Model, OperationMergeCountersHistogramAndDownstream) {
  AggregatedOperation to;
  to.Id = "mine";
  to.Count = 2;
  to.ErrorCount = 1;
  to.ResponseTimeTargetExceededCount = 3;
  to.Impact = 10;
  to.Max = 50;
  to.MemoryMax = 9;
  to.Percentile95 = 77;
  to.Dropped = 4;

  AggregatedOperation from;
  from.Id = "theirs";
  from.Count = 1;
  from.ErrorCount = 2;
  from.ResponseTimeTargetExceededCount = 4;
  from.Impact = 5;
  from.Max = 40;
  from.MemoryMax = 12;
  from.Dropped = 6;
  from.PageCacheHits = 1;
  to.Merge(from);
  EXPECT_EQ(to.Id, "mine");
  EXPECT_EQ(to.ErrorCount, 3);
  EXPECT_EQ(to.ResponseTimeTargetExceededCount, 7);
  EXPECT_EQ(to.Impact, 15);
  EXPECT_EQ(to.Max, 50);
  EXPECT_EQ(to.MemoryMax, 12);
  EXPECT_EQ(to.Dropped, 10);
  EXPECT_EQ(to.PageCacheHits, 1);
  EXPECT_EQ(to.Percentile95, 77);  // no histogram on either side: unchanged
  EXPECT_FALSE(to.Downstream.has_value());

  // The incoming histogram is adopted, then percentile 95 comes from it.
  AggregatedOperation withHist;
  withHist.Count = 20;
  withHist.responseHistogram = HistogramOf({{10, 18}, {300, 2}});
  to.Merge(withHist);
  ASSERT_TRUE(to.responseHistogram.has_value());
  EXPECT_EQ(to.Percentile95, 301);  // 300 shares its index with 301

  AggregatedOperation more;
  more.responseHistogram = HistogramOf({{1000, 80}});
  to.Merge(more);
  EXPECT_EQ(to.responseHistogram->TotalCount(), 100);
  EXPECT_EQ(to.Percentile95, 1003);

  // An empty histogram has no 95th percentile to speak of: 0, also where the
  // first index of its layout reaches above 0.
  AggregatedOperation coarse;
  coarse.Percentile95 = 77;
  coarse.responseHistogram.emplace(1000, 60000, 2);
  AggregatedOperation coarseIn;
  coarseIn.responseHistogram.emplace(1000, 60000, 2);
  coarse.Merge(coarseIn);
  EXPECT_EQ(coarse.Percentile95, 0);

  // Downstream: new targets are taken over as they are, even without a
  // histogram; known targets ignore incoming records without one.
  AggregatedOperation ds1;
  ds1.Downstream.emplace();
  auto db = std::make_unique<AggregatedDownstream>();
  db->Count = 3;
  db->Dropped = 1;
  db->histogram = HistogramOf({{5, 3}});
  AggregatedDownstream* dbPtr = db.get();
  (*ds1.Downstream)["db"] = std::move(db);
  auto cache = std::make_unique<AggregatedDownstream>();
  cache->Count = 2;
  (*ds1.Downstream)["cache"] = std::move(cache);
  to.Merge(ds1);
  ASSERT_TRUE(to.Downstream.has_value());
  EXPECT_EQ(to.Downstream->at("db").get(), dbPtr);
  EXPECT_EQ(to.Downstream->at("cache")->Count, 2);

  AggregatedOperation ds2;
  ds2.Downstream.emplace();
  auto db2 = std::make_unique<AggregatedDownstream>();
  db2->Count = 4;
  db2->Dropped = 2;
  db2->histogram = HistogramOf({{5, 4}});
  (*ds2.Downstream)["db"] = std::move(db2);
  auto cache2 = std::make_unique<AggregatedDownstream>();
  cache2->Count = 9;  // no histogram: ignored
  cache2->Dropped = 9;
  (*ds2.Downstream)["cache"] = std::move(cache2);
  to.Merge(ds2);
  EXPECT_EQ(to.Downstream->at("db")->Count, 7);
  EXPECT_EQ(to.Downstream->at("db")->Dropped, 3);
  EXPECT_EQ(to.Downstream->at("cache")->Dropped, 0);
  EXPECT_EQ(to.Downstream->at("db")->histogram->TotalCount(), 7);
  EXPECT_EQ(to.Downstream->at("cache")->Count, 2);
  EXPECT_EQ(to.Downstream->at("db")->Merge(nullptr).Count, 7);
}

TEST(Model, ErrorMergeOpsAndServerHosts) {
  struct HostCase {
    std::optional<std::string> a, b, want;
  } cases[] = {
      {"web1,web2", "web2,web3", "web1,web2,web3"},
      {"web1", std::nullopt, "web1"},
      {std::nullopt, "web3", "web3"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"a,,b", ",c,a", "a,,b,c"},  // an empty piece is a piece
      {"x,x", "x", "x"},
      {"web1", "", "web1,"},
      // Long lists, with repeats before and after the first sixteen pieces.
      {"p0,p1,p2,p3,p4,p5,p6,p7,p8,p9,p10,p11,p12,p13,p14,p15,p16,p17,p18,p19,p3,p17", "p18,p20,p0,p20",
       "p0,p1,p2,p3,p4,p5,p6,p7,p8,p9,p10,p11,p12,p13,p14,p15,p16,p17,p18,p19,p20"},
      {"h0,h1,h2,h3,h4,h5,h6,h7,h8,h9,h10,h11,h12,h13,h14,h15", "h15,h16,h15,h0",
       "h0,h1,h2,h3,h4,h5,h6,h7,h8,h9,h10,h11,h12,h13,h14,h15,h16"},
  };
  for (const auto& c : cases) {
    AggregatedError to;
    if (c.a) to.Error.Annotations.emplace(Object<std::string>{{"server.host", *c.a}, {"other", "keep"}});
    AggregatedError from;
    if (c.b) from.Error.Annotations.emplace(Object<std::string>{{"server.host", *c.b}, {"other", "drop"}});
    to.Merge(from);
    ASSERT_TRUE(to.Error.Annotations.has_value());  // always an object after a merge
    auto it = to.Error.Annotations->find("server.host");
    if (c.want) {
      ASSERT_NE(it, to.Error.Annotations->end());
      EXPECT_EQ(it->second, *c.want);
    } else {
      EXPECT_EQ(it, to.Error.Annotations->end());
    }
    if (c.a) {
      EXPECT_EQ(to.Error.Annotations->at("other"), "keep");
    }
  }

  AggregatedError to;
  to.Id = "e";
  to.Occurances = 3;
  to.Error.Message = "mine";
  to.Operations.emplace(Object<int64_t>{{"GET /", 3}});
  AggregatedError from;
  from.Id = "other";
  from.Occurances = 4;
  from.Error.Message = "theirs";
  from.Service = "svc";
  from.Operations.emplace(Object<int64_t>{{"GET /", 2}, {"POST /", 2}});
  to.Merge(from);
  EXPECT_EQ(to.Occurances, 7);
  EXPECT_EQ(to.Operations->at("GET /"), 5);
  EXPECT_EQ(to.Operations->at("POST /"), 2);
  EXPECT_EQ(to.Id, "e");
  EXPECT_EQ(to.Error.Message, "mine");
  EXPECT_EQ(to.Service, "");

  // Every server that reports an error adds its name: tens of thousands of
  // pieces stay one pass.
  std::string many, more, want;
  for (int i = 0; i < 40000; ++i) many += (i ? "," : "") + std::to_string(i);
  for (int i = 20000; i < 60000; ++i) more += (i > 20000 ? "," : "") + std::to_string(i);
  for (int i = 0; i < 60000; ++i) want += (i ? "," : "") + std::to_string(i);
  AggregatedError wide;
  wide.Error.Annotations.emplace(Object<std::string>{{"server.host", many}});
  AggregatedError wideIn;
  wideIn.Error.Annotations.emplace(Object<std::string>{{"server.host", more}});
  wide.Merge(wideIn);
  EXPECT_TRUE(wide.Error.Annotations->at("server.host") == want);
}

TEST(Model, ServiceMergeRules) {
  auto to = NewAggregatedService();
  const std::string id = to->Id;
  to->ErrorObservations = std::vector<std::string>{"x"};
  to->Dropped = 2;
  to->ResponseTimeTargetExceededCount = 1;
  (*to->ErrorMap)["E_WARNING"] = 2;
  (*to->StatusCodes)[200] = 3;
  to->ObservationChanges = std::vector<ObservationChange>{{1, "web1", "php", "8.1"}};

  AggregatedService from;
  from.Id = "daemon-id";
  from.Count = 5;
  from.ErrorCount = 1;
  from.PageCacheHits = 2;
  from.PageCacheMisses = 3;
  from.Crawlers = 4;
  from.Dropped = 9;
  from.ResponseTimeTargetExceededCount = 9;
  from.responseHistogram = HistogramOf({{42, 5}});
  from.StatusCodes = std::map<int64_t, int64_t>{{200, 2}, {404, 1}};
  from.ErrorMap = Object<int64_t>{{"E_NOTICE", 1}, {"E_WARNING", 3}};
  from.ErrorObservations = std::vector<std::string>{"y", "x", "y"};
  from.IgnoredTransactionsActivity = Object<bool>{{"GET /health", false}};
  from.ObservationChanges = std::vector<ObservationChange>{{2, "web2", "php", "8.2"}};
  from.Operations.emplace();
  auto op = std::make_unique<AggregatedOperation>();
  AggregatedOperation* opPtr = op.get();
  (*from.Operations)["GET /"] = std::move(op);
  to->Merge(from);

  EXPECT_EQ(to->Id, id);
  EXPECT_EQ(to->Count, 5);
  EXPECT_EQ(to->ErrorCount, 1);
  EXPECT_EQ(to->PageCacheHits, 2);
  EXPECT_EQ(to->PageCacheMisses, 3);
  EXPECT_EQ(to->Crawlers, 4);
  EXPECT_EQ(to->Dropped, 11);
  EXPECT_EQ(to->ResponseTimeTargetExceededCount, 10);
  EXPECT_EQ(to->responseHistogram->TotalCount(), 5);
  EXPECT_EQ(*to->StatusCodes, (std::map<int64_t, int64_t>{{200, 5}, {404, 1}}));
  EXPECT_EQ(*to->ErrorMap, (Object<int64_t>{{"E_NOTICE", 1}, {"E_WARNING", 5}}));
  EXPECT_EQ(*to->ErrorObservations, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(*to->IgnoredTransactionsActivity, (Object<bool>{{"GET /health", true}}));
  ASSERT_EQ(to->ObservationChanges->size(), 2u);
  EXPECT_EQ((*to->ObservationChanges)[1].ServerName, "web2");
  EXPECT_EQ(to->Operations->at("GET /").get(), opPtr);

  // Objects the receiving side lacks are created even when nothing is added.
  AggregatedService bare;
  AggregatedService nothing;
  bare.Merge(nothing);
  EXPECT_TRUE(bare.Operations.has_value() && bare.Downstream.has_value() && bare.StatusCodes.has_value());
  EXPECT_FALSE(bare.ErrorObservations.has_value());
  EXPECT_FALSE(bare.ErrorMap.has_value());
  EXPECT_FALSE(bare.PhpProcessGroups.has_value());
  EXPECT_EQ(bare.PrimaryProcessGroup, nullptr);
  EXPECT_FALSE(bare.IgnoredTransactionsActivity.has_value());
  EXPECT_FALSE(bare.ObservationChanges.has_value());
}

PhpProcessGroupInfo Group(const char* identifier, const char* sapi, uint32_t requests) {
  PhpProcessGroupInfo g;
  if (identifier) {
    g.ProcessGroup = std::make_unique<records::PhpProcessGroup>();
    g.ProcessGroup->Identifier = identifier;
  }
  if (sapi) g.PhpInfo.Sapi = sapi;
  g.Requests = requests;
  return g;
}

// Several servers run the same PHP process group: requests add up, and the
// description is the first one given. A group only one side knows is kept.
TEST(Model, ServiceMergeProcessGroups) {
  constexpr uint32_t kMaxRequests = std::numeric_limits<uint32_t>::max();
  struct Case {
    const char *toIdentifier, *toSapi;
    uint32_t toRequests;
    const char *fromIdentifier, *fromSapi;
    uint32_t fromRequests;
    const char *wantIdentifier, *wantSapi;
    uint32_t wantRequests;
  } cases[] = {
      {"fpm-www", "fpm-fcgi", 3, "fpm-other", "cli", 4, "fpm-www", "fpm-fcgi", 7},
      {nullptr, nullptr, 3, "fpm-www", "fpm-fcgi", 4, "fpm-www", "fpm-fcgi", 7},
      {"fpm-www", nullptr, 0, nullptr, "fpm-fcgi", 2, "fpm-www", "fpm-fcgi", 2},
      {"fpm-www", "fpm-fcgi", kMaxRequests - 1, nullptr, nullptr, 5, "fpm-www", "fpm-fcgi", kMaxRequests},
  };
  for (const auto& c : cases) {
    AggregatedService to, from;
    to.PhpProcessGroups.emplace();
    to.PhpProcessGroups->emplace("g", Group(c.toIdentifier, c.toSapi, c.toRequests));
    to.PhpProcessGroups->emplace("mine", Group("mine", "cli", 1));
    from.PhpProcessGroups.emplace();
    from.PhpProcessGroups->emplace("g", Group(c.fromIdentifier, c.fromSapi, c.fromRequests));
    from.PhpProcessGroups->emplace("theirs", Group("theirs", "cli", 6));
    to.Merge(from);
    ASSERT_EQ(to.PhpProcessGroups->size(), 3u);
    const PhpProcessGroupInfo& g = to.PhpProcessGroups->at("g");
    ASSERT_NE(g.ProcessGroup, nullptr);
    EXPECT_EQ(g.ProcessGroup->Identifier, c.wantIdentifier);
    EXPECT_EQ(g.PhpInfo.Sapi, c.wantSapi);
    EXPECT_EQ(g.Requests, c.wantRequests);
    EXPECT_EQ(to.PhpProcessGroups->at("mine").Requests, 1u);
    EXPECT_EQ(to.PhpProcessGroups->at("theirs").Requests, 6u);
    EXPECT_EQ(to.PhpProcessGroups->at("theirs").ProcessGroup->Identifier, "theirs");
  }

  // A receiving service without the object takes the incoming groups.
  AggregatedService bare, incoming;
  incoming.PhpProcessGroups.emplace();
  incoming.PhpProcessGroups->emplace("g", Group("g", "fpm-fcgi", 2));
  bare.Merge(incoming);
  ASSERT_TRUE(bare.PhpProcessGroups.has_value());
  EXPECT_EQ(bare.PhpProcessGroups->at("g").Requests, 2u);
}

// "process_group" is the first non-empty one: an absent or all-empty record
// is replaced, anything else stays.
TEST(Model, ServiceMergePrimaryProcessGroup) {
  enum Kind { kAbsent, kEmpty, kFirst, kSecond };
  auto make = [](Kind k) -> std::unique_ptr<PhpProcessGroupInfo> {
    if (k == kAbsent) return nullptr;
    if (k == kEmpty) return std::make_unique<PhpProcessGroupInfo>();
    return std::make_unique<PhpProcessGroupInfo>(Group(k == kFirst ? "first" : "second", "fpm-fcgi", 1));
  };
  struct Case {
    Kind to, from, want;
  } cases[] = {
      {kAbsent, kSecond, kSecond}, {kEmpty, kSecond, kSecond}, {kFirst, kSecond, kFirst},
      {kFirst, kAbsent, kFirst},   {kFirst, kEmpty, kFirst},   {kAbsent, kEmpty, kAbsent},
  };
  for (const auto& c : cases) {
    AggregatedService to, from;
    to.PrimaryProcessGroup = make(c.to);
    from.PrimaryProcessGroup = make(c.from);
    to.Merge(from);
    const std::string label = std::to_string(c.to) + "<-" + std::to_string(c.from);
    if (c.want == kAbsent) {
      EXPECT_EQ(to.PrimaryProcessGroup, nullptr) << label;
    } else {
      ASSERT_NE(to.PrimaryProcessGroup, nullptr) << label;
      ASSERT_NE(to.PrimaryProcessGroup->ProcessGroup, nullptr) << label;
      EXPECT_EQ(to.PrimaryProcessGroup->ProcessGroup->Identifier, c.want == kFirst ? "first" : "second") << label;
      EXPECT_EQ(to.PrimaryProcessGroup->Requests, 1u) << label;  // not a sum
    }
  }
}

// A decoded upload with a second service, "api", a copy of "__default".
AggregatedMeasurements UploadWithTwoServices() {
  AggregatedMeasurements up = DecodeAggregate(kUpload);
  AggregatedMeasurements copy = DecodeAggregate(kUpload);
  (*up.Services)["api"] = std::move(copy.Services->at("__default"));
  EXPECT_TRUE(up.ImportHistograms().has_value());
  return up;
}

TEST(Model, AggregateMergeAdoptsMergesAndOverwritesVariables) {
  AggregatedMeasurements agg = NewAggregatedMeasurements();
  const std::string defaultId = agg.Services->at("__default")->Id;
  (*agg.Variables)["dv"] = "1.0.0";
  (*agg.Variables)["keep"] = "k";

  const HeldTrace trace{R"({"uid":"t1"})", "web1"};
  agg.traces.push_back(trace);

  AggregatedMeasurements up1 = UploadWithTwoServices();
  AggregatedService* api = up1.Services->at("api").get();
  (*up1.Errors)["null-error"] = nullptr;
  up1.traces.push_back(HeldTrace{R"({"uid":"t2"})", "web2"});
  agg.Merge(up1);
  EXPECT_EQ(agg.Services->at("__default")->Id, defaultId);
  EXPECT_EQ(agg.Variables->at("dv"), "1.2.3");
  EXPECT_EQ(agg.Variables->at("keep"), "k");
  EXPECT_FALSE(agg.Errors->contains("null-error"));
  EXPECT_EQ(agg.Deprecations->at("d1")->Occurances, 2);
  EXPECT_EQ(agg.Services->at("api").get(), api);  // new: adopted as it is
  // The fresh "__default" holds the first upload's figures, not zeros.
  EXPECT_EQ(agg.Services->at("__default")->ResponseTimeTargetExceededCount, 2);
  EXPECT_EQ(agg.Services->at("__default")->Dropped, 3);

  AggregatedMeasurements up2 = UploadWithTwoServices();
  up2.Services->at("__default")->PrimaryProcessGroup =
      std::make_unique<PhpProcessGroupInfo>(Group("fpm-www", "fpm-fcgi", 5));
  (*up2.Errors->at("e1")->Error.Annotations)["server.host"] = "web2";
  agg.Merge(up2);

  // Both services, the one made fresh here and the one taken over from the
  // first upload, hold the sum of both uploads at every level.
  for (const char* name : {"__default", "api"}) {
    SCOPED_TRACE(name);
    const AggregatedService& s = *agg.Services->at(name);
    EXPECT_EQ(s.Count, 10);
    EXPECT_EQ(s.Crawlers, 2);
    EXPECT_EQ(s.Dropped, 6);
    EXPECT_EQ(s.ErrorCount, 2);
    EXPECT_EQ(s.ResponseTimeTargetExceededCount, 4);
    EXPECT_EQ(*s.ErrorMap, (Object<int64_t>{{"E_WARNING", 2}}));
    EXPECT_EQ(s.responseHistogram->TotalCount(), 10);
    EXPECT_EQ(*s.StatusCodes, (std::map<int64_t, int64_t>{{200, 8}, {500, 2}}));
    ASSERT_EQ(s.PhpProcessGroups->size(), 1u);
    const PhpProcessGroupInfo& group = s.PhpProcessGroups->at("fpm-www");
    EXPECT_EQ(group.Requests, 10u);
    EXPECT_EQ(group.ProcessGroup->Name, "www");
    EXPECT_EQ(group.PhpInfo.ProcessId, 4242);
    const AggregatedOperation& op = *s.Operations->at("GET /");
    EXPECT_EQ(op.Count, 8);
    EXPECT_EQ(op.Dropped, 2);
    EXPECT_EQ(op.ResponseTimeTargetExceededCount, 4);
    EXPECT_EQ(op.Average, 22);
    EXPECT_EQ(op.Percentile95, 26);  // 6 at 20 and 2 at 26: the 8th value
    EXPECT_EQ(op.Downstream->at("db")->Count, 4);
    EXPECT_EQ(op.Downstream->at("db")->Dropped, 2);
    EXPECT_EQ(s.Downstream->at("api.example.com")->histogram->TotalCount(), 14);
  }
  const AggregatedService& svc = *agg.Services->at("__default");
  // The first upload had none; the second one's is the first non-empty.
  ASSERT_NE(svc.PrimaryProcessGroup, nullptr);
  EXPECT_EQ(svc.PrimaryProcessGroup->ProcessGroup->Identifier, "fpm-www");
  EXPECT_EQ(agg.Services->at("api")->PrimaryProcessGroup, nullptr);
  EXPECT_EQ(agg.Errors->at("e1")->Occurances, 2);
  EXPECT_EQ(agg.Errors->at("e1")->Error.Annotations->at("server.host"), "web1,web2");
  EXPECT_EQ(agg.Deprecations->at("d1")->Occurances, 4);
  EXPECT_EQ(*svc.ErrorObservations, std::vector<std::string>{"timeout"});
  EXPECT_EQ(svc.ObservationChanges->size(), 2u);
  EXPECT_EQ(agg.traces, std::vector<HeldTrace>{trace});

  agg.ExportHistograms();
  auto reread = json::Decode<AggregatedMeasurements>(EncodeOrDie(agg));
  ASSERT_TRUE(reread.has_value());
  ASSERT_TRUE(reread->ImportHistograms().has_value());
  EXPECT_EQ(*reread->Services->at("__default")->responseHistogram, *svc.responseHistogram);
  reread->ExportHistograms();
  EXPECT_EQ(EncodeOrDie(*reread), EncodeOrDie(agg));
}

// Records keyed by name are merged by key whatever the interleaving of the two
// sides, a small upload into a large aggregate included: new keys are taken
// over, nulls on the receiving side are replaced, incoming nulls are ignored.
TEST(Model, OperationMapsMergeByKeyInAnyInterleaving) {
  auto op = [](int64_t count) {
    auto o = std::make_unique<AggregatedOperation>();
    o->Count = count;
    return o;
  };
  const struct {
    std::vector<std::string> receiving;  // "-name" holds a null
    std::vector<std::string> incoming;
  } cases[] = {
      {{"b", "d", "-c"}, {"a", "b", "c", "e", "-f"}},
      {{}, {"a", "-b", "c"}},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r"}, {"h", "z"}},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, {"0"}},
      {{"a", "c", "e", "g", "i", "k", "m", "o", "q", "s", "u", "w", "y"}, {"-b", "m", "n"}},
  };
  for (const auto& c : cases) {
    AggregatedService to, from;
    to.Operations.emplace();
    from.Operations.emplace();
    std::map<std::string, int64_t> expected;
    for (const std::string& k : c.receiving) {
      if (k[0] == '-') {
        (*to.Operations)[k.substr(1)] = nullptr;
      } else {
        (*to.Operations)[k] = op(1);
        expected[k] = 1;
      }
    }
    for (const std::string& k : c.incoming) {
      if (k[0] == '-') {
        (*from.Operations)[k.substr(1)] = nullptr;
      } else {
        (*from.Operations)[k] = op(10);
        expected[k] += 10;
      }
    }
    to.Merge(from);
    std::map<std::string, int64_t> got;
    for (const auto& [k, o] : *to.Operations) {
      if (o) got[k] = o->Count;
    }
    EXPECT_EQ(got, expected) << ::testing::PrintToString(c.receiving) << " <- " << ::testing::PrintToString(c.incoming);
  }
}

TEST(Model, ImportHistogramsDropsNullsAndReportsFirstInvalidSnapshot) {
  AggregatedMeasurements m = DecodeAggregate(
      R"({"services":{"gone":null,"s":{"operations":{"o":{"downstream":{"x":null,"d":{"requests":1}}},"n":null},)"
      R"("downstream":{"y":null}}}})");
  ASSERT_TRUE(m.ImportHistograms().has_value());
  EXPECT_FALSE(m.Services->contains("gone"));
  const AggregatedService& s = *m.Services->at("s");
  EXPECT_EQ(s.Operations->size(), 1u);
  EXPECT_EQ(s.Operations->at("o")->Downstream->size(), 1u);
  EXPECT_TRUE(s.Downstream->empty());
  EXPECT_FALSE(s.responseHistogram.has_value());
  EXPECT_FALSE(s.Operations->at("o")->responseHistogram.has_value());

  const std::string good = R"({"ltv":1,"htv":60000,"sf":2,"v":[1]})";
  const std::string bad = R"({"ltv":0,"htv":60000,"sf":2})";
  struct Case {
    std::string doc, logLine;
  } cases[] = {
      {R"({"services":{"s":{"histogram":)" + bad + "}}}", "Failed to import histogram from serialized snapshot"},
      {R"({"services":{"s":{"histogram":)" + good + R"(,"operations":{"o":{"histogram":)" + bad + "}}}}}",
       "Failed to import histogram from serialized operation"},
      {R"({"services":{"s":{"operations":{"o":{"histogram":)" + good + R"(,"downstream":{"d":{"histogram":)" + bad +
           "}}}}}}}",
       "Failed to import histogram from serialized downstream"},
      {R"({"services":{"s":{"downstream":{"d":{"histogram":{"ltv":1,"htv":60000,"sf":2,"b":{"5000":1}}}}}}})",
       "Failed to import histogram from serialized downstream"},
  };
  for (const auto& c : cases) {
    AggregatedMeasurements bad = DecodeAggregate(c.doc);
    LogCapture log;
    auto r = bad.ImportHistograms();
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error(), "snapshot attributes not valid");
    const std::string text = log.Text();
    EXPECT_NE(text.find(c.logLine + ": snapshot attributes not valid\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  // Records imported before the failure keep their live histograms.
  AggregatedMeasurements partial = DecodeAggregate(cases[1].doc);
  LogCapture quiet;
  ASSERT_FALSE(partial.ImportHistograms().has_value());
  EXPECT_TRUE(partial.Services->at("s")->responseHistogram.has_value());
}

// The orchestrator's decoding imports each valid snapshot while reading. After
// ImportHistograms and ExportHistograms it must give what decoding and then
// importing gives, report the same invalid snapshot with the same log line,
// and leave plain decoding as it was.
TEST(Model, DecodeForMergeAgreesWithDecodeThenImport) {
  const std::string snapshot = R"({"ltv":1,"htv":60000,"sf":2,"v":[-3,2,0,0,4]})";
  const std::string valid[] = {
      R"({"app":)" + kUpload + "}",
      // Members in another order, unknown members, every encoding, nulls and
      // a second application.
      R"({"other":{"services":{"s":{"histogram":{"b":{"12":1,"3":4},"sf":2,"ltv":1,"htv":60000}}}},)"
      R"("app":{"vars":{"a":"1"},"services":{"gone":null,"s":{"requests":3,"x":{"histogram":[1]},)"
      R"("downstream":{"d":{"requests":2,"histogram":{"sk":4,"c":[0,3,0,1],"htv":60000,"sf":2,"ltv":1}},"n":null},)"
      R"("operations":{"o":{"downstream":{"e":{"histogram":)" +
          snapshot +
          R"(}},"histogram":{"ltv":1,"htv":60000,)"
          R"("sf":2,"c":[1,1,1],"b":{"1":7},"v":[-2,9]},"requests":1}},"HISTOGRAM":)" +
          snapshot + "}}}}",
      // Repeated keys: the later value wins, null included.
      R"({"app":{"services":{"s":{"histogram":)" + snapshot +
          R"(,"histogram":null,"operations":{"o":{)"
          R"("histogram":{"ltv":0,"htv":1,"sf":2},"histogram":)" +
          snapshot + "}}}}}}",
      // Sparse counts out of order, repeated (the later wins) and signed, few
      // and many.
      R"({"app":{"services":{"s":{"histogram":{"ltv":1,"htv":60000,"sf":2,"b":{"3":1,"12":2,"3":5,"+4":1,"0":0}},)"
      R"("downstream":{"d":{"histogram":{"ltv":1,"htv":60000,"sf":2,"b":{)" +
          [] {
            std::string b;
            for (int i = 0; i < 300; ++i) b += "\"" + std::to_string((i * 37) % 200) + "\":" + std::to_string(i) + ",";
            return b;
          }() +
          R"("7":1}}}}}}}})",
      // A lowest value of 1024 and five significant figures, with a long count list.
      R"({"app":{"services":{"s":{"histogram":{"ltv":1024,"htv":3600000000,"sf":5,"v":[-70000,)" +
          [] {
            std::string v;
            for (int i = 0; i < 3000; ++i) v += std::to_string(i % 7) + (i % 5 == 0 ? ",-3," : ",");
            return v;
          }() +
          "1]}}}}}",
      // The compact layout and others close to it, read by different paths.
      R"({"app":{"services":{"s":{"histogram":{"ltv":1,"htv":60000,"sf":2},"operations":{)"
      R"("a":{"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-3,2] }},)"
      R"("b":{"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-3,2],"sk":0}},)"
      R"("c":{"histogram":{"ltv":1,"htv":60000,"sf":2,"v":null}},)"
      R"("d":{"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[]}},)"
      R"("e":{"histogram":{"ltv":1,"htv":123456789012345678,"sf":2,"v":[-90,3]}},)"
      R"("f":{"histogram":{"ltv":1,"htv":1234567890123456789,"sf":2,"v":[-90,3]}},)"
      R"("g":{"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-3,2],"v":[4]}},)"
      R"("h":{"histogram":{"ltv":1, "htv":60000,"sf":2,"v":[5]}},)"
      R"("i":{"histogram":{"ltv":1,"htv":60000,"sf":2,"V":[6]}}}}}}})",
  };
  auto importAndEncode = [](json::Result<MeasurementsUpload> doc) {
    EXPECT_TRUE(doc.has_value());
    if (!doc) return std::string();
    for (auto& [key, agg] : *doc) {
      EXPECT_TRUE(agg->ImportHistograms().has_value()) << key;
      agg->ExportHistograms();
    }
    auto text = json::Encode(*doc);
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::string();
  };
  for (const std::string& doc : valid) {
    const std::string plain = importAndEncode(json::DecodeFirst<MeasurementsUpload>(doc));
    EXPECT_EQ(importAndEncode(DecodeUploadForMerge(doc)), plain) << doc.substr(0, 200);
  }

  const std::string bad = R"({"ltv":0,"htv":60000,"sf":2})";
  const std::string invalid[] = {
      R"({"app":{"services":{"s":{"histogram":)" + bad + "}}}}",
      R"({"app":{"services":{"s":{"histogram":)" + snapshot + R"(,"operations":{"o":{"histogram":)" + bad + "}}}}}}",
      R"({"app":{"services":{"s":{"operations":{"o":{"downstream":{"d":{"histogram":{"ltv":1,"htv":60000,"sf":2,"c":[1,-1]}}}}}}}}})",
      R"({"app":{"services":{"s":{"downstream":{"d":{"histogram":{"ltv":1,"htv":60000,"sf":2,"b":{"5000":1}}}}}}}})",
      R"({"app":{"services":{"a":{"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-1280,1]}},"b":{"histogram":)" + bad +
          "}}}}",
  };
  for (const std::string& doc : invalid) {
    std::string logs[2], errors[2];
    for (int way = 0; way < 2; ++way) {
      auto up = way == 0 ? json::DecodeFirst<MeasurementsUpload>(doc) : DecodeUploadForMerge(doc);
      ASSERT_TRUE(up.has_value()) << doc;
      LogCapture log;
      auto r = up->at("app")->ImportHistograms();
      ASSERT_FALSE(r.has_value()) << doc;
      errors[way] = r.error();
      logs[way] = log.Text();
    }
    EXPECT_EQ(errors[1], errors[0]) << doc;
    EXPECT_EQ(logs[1], logs[0]) << doc;
    EXPECT_EQ(std::count(logs[1].begin(), logs[1].end(), '\n'), 1) << logs[1];
  }

  // Syntax errors fail the same way, and plain decoding afterwards keeps its
  // snapshots.
  for (const char* histogram :
       {R"({"ltv":1,"v":[1,}})", R"({"ltv":1,"htv":60000,"sf":2,"v":[1,}})", R"({"ltv":01,"htv":60000,"sf":2,"v":[1]})",
        R"({"ltv":1,"htv":60000,"sf":2,"v":[1])", R"({"ltv":1,"htv":60000,"sf":2,"v":[1]])"}) {
    const std::string doc = R"({"app":{"services":{"s":{"histogram":)" + std::string(histogram) + "}}}}";
    auto plain = json::DecodeFirst<MeasurementsUpload>(doc);
    auto merge = DecodeUploadForMerge(doc);
    ASSERT_FALSE(plain.has_value()) << doc;
    ASSERT_FALSE(merge.has_value()) << doc;
    EXPECT_EQ(merge.error().message, plain.error().message) << doc;
    EXPECT_EQ(merge.error().offset, plain.error().offset) << doc;
  }
  EXPECT_EQ(EncodeOrDie(DecodeAggregate(kUpload)), kUpload);
}

// Snapshots in other layouts than the compact one are read by a quicker
// reader than the record reader, which must give them up to it whenever it
// cannot read them the same: each layout, at every level that holds a
// histogram, decodes for merging to what decoding and then importing gives,
// fails with the same error at the same byte, or reports the same invalid
// snapshot.
TEST(Model, SnapshotLayoutsReadAsTheRecordReaderReadsThem) {
  const std::string longSparse = [] {
    std::string b;
    for (int i = 300; i > 0; --i) b += "\"" + std::to_string((i * 37) % 1000) + "\":" + std::to_string(i) + ",";
    return b + "\"5\":1";
  }();
  const std::string layouts[] = {
      // Members in other orders.
      R"({"v":[-3,2,0,0,4],"sf":2,"htv":60000,"ltv":1})",
      R"({"htv":60000,"ltv":1,"v":[1,-1,2],"sf":2})",
      R"({"sf":2,"ltv":1,"htv":60000})",
      // Members no snapshot has, anywhere, holding anything.
      R"({"x":1,"ltv":1,"htv":60000,"sf":2,"v":[-3,2]})",
      R"({"ltv":1,"meta":{"a":[1,{"b":null}],"c":"\u00e9\"x"},"htv":60000,"sf":2,"v":[5]})",
      R"({"ltv":1,"htv":60000,"sf":2,"v":[5],"tail":[[],{},true,-1.5e3]})",
      // Unknown members nested to the reader's depth limit and one level
      // past it, for the histogram of the first document below.
      R"({"ltv":1,"deep":)" + std::string(9995, '[') + std::string(9995, ']') + R"(,"htv":60000,"sf":2,"v":[1]})",
      R"({"ltv":1,"deep":)" + std::string(9996, '[') + std::string(9996, ']') + R"(,"htv":60000,"sf":2,"v":[1]})",
      R"({"values":[1],"ltvx":1,"ltv":1,"htv":60000,"sf":2,"v":[1]})",
      // Sparse counts: as writers sort their keys (as texts), in other
      // orders, repeated (the later wins), signed, with leading zeros, blanks,
      // long keys and counts, and many of them.
      R"({"ltv":1,"htv":60000,"sf":2,"b":{"100":1,"12":2,"130":3,"25":4,"3":5}})",
      R"({"b":{"3":1,"12":2},"sf":2,"ltv":1,"htv":60000})",
      R"({"ltv":1,"htv":60000,"sf":2,"b":{"9":1,"3":2,"0":4,"3":7}})",
      R"({"ltv":1,"htv":60000,"sf":2,"b":{"+4":1,"007":2}})",
      R"({"ltv":1,"htv":60000,"sf":2,"b":{ "4" : 1 }})",
      R"({"ltv":1,"htv":60000,"sf":2,"b":{"4":-0,"5":123456789012345678}})",
      R"({"ltv":1,"htv":3600000000,"sf":5,"b":{"1234567890123456789":1}})",
      R"({"ltv":1,"htv":60000,"sf":2,"b":{}})",
      R"({"ltv":1,"htv":60000,"sf":2,"b":{)" + longSparse + "}}",
      R"({"ltv":1,"htv":60000,"sf":2,"b":{"3":1,"12":2,"100":3,"0":4,"12":5,"1000":6,"99":7}})",
      R"({"ltv":1,"htv":60000,"sf":2,"b":{"0":1,"00":2,"1":3,"010":4}})",
      R"({"ltv":1,"htv":3600000000,"sf":5,"b":{"123456789012345678":1,"5":2}})",
      R"({"htv":1234567,"ltv":1,"sf":3,"b":{"1234567":1,"12345678":2,"6543210":3,"87654321":4}})",
      R"({"htv":12345678,"ltv":1,"sf":3,"b":{"7654321":1,"234":2}})",
      // Numbers of seven and eight digits (read eight bytes at a time, or not),
      // in the compact layout and in sparse counts.
      R"({"ltv":1,"htv":1234567,"sf":3})",
      R"({"ltv":1,"htv":12345678,"sf":3,"v":[1]})",
      R"({"ltv":1,"htv":60000,"sf":2,"b":{"1":1234567,"2":12345678,"3":0,"4":9}})",
      // Dense counts, before or after their start.
      R"({"c":[1,0,2],"sk":3,"ltv":1,"htv":60000,"sf":2})",
      R"({"ltv":1,"sk":3,"htv":60000,"c":[0,0,7],"sf":2})",
      R"({"ltv":1,"htv":60000,"sf":2,"sk":5,"c":[1,0,3],"v":[-2,4]})",
      // Integers other than plain ones: negative, too long, with a fraction
      // or an exponent.
      R"({"sf":2,"ltv":-1,"htv":60000,"v":[1]})",
      R"({"sf":2,"ltv":1,"htv":1234567890123456789,"v":[-90,3]})",
      R"({"sf":2,"ltv":1,"htv":60000.0,"v":[1]})",
      R"({"sf":2,"ltv":1,"htv":6e4,"v":[1]})",
      // More than one encoding, overlaid.
      R"({"v":[-2,3],"b":{"1":4,"9":1},"ltv":1,"c":[1,1],"htv":60000,"sf":2})",
      // Nulls, repeated members, keys that match only by case folding (the
      // second is "sf" with U+017F), escaped keys, blanks.
      R"({"v":null,"ltv":1,"htv":60000,"sf":2})",
      R"({"ltv":1,"htv":60000,"sf":null,"sf":2,"b":null,"v":[1]})",
      R"({"ltv":1,"v":[1],"htv":60000,"sf":2,"v":[2,3]})",
      R"({"b":{"1":1},"ltv":1,"htv":60000,"sf":2,"b":{"2":5}})",
      R"({"LTV":1,"htv":60000,"sf":2,"v":[1]})",
      "{\"ltv\":1,\"htv\":60000,\"\xC5\xBF"
      "f\":2,\"v\":[1]}",
      R"({"ltv":1,"HTV":1000,"htv":60000,"sf":2,"v":[1]})",
      R"({"\u006ctv":1,"htv":60000,"sf":2,"v":[1]})",
      R"({"ltv":1,"a\"b":[1],"htv":60000,"sf":2,"v":[2]})",
      R"({"sk":2,"c":[1,2],"sk":3,"ltv":1,"htv":60000,"sf":2})",
      R"({"sf":2,"v":[1],"ltv":1,"htv":60000,"v":null})",
      R"({ "sf" : 2 , "ltv" : 1 , "htv" : 60000 , "v" : [ 1 , -2 , 3 ] })",
      // Invalid snapshots.
      R"({"v":[-3,2],"ltv":0,"htv":60000,"sf":2})",
      R"({"sf":2,"ltv":1,"htv":60000,"v":[-5000,1]})",
      R"({"sf":2,"ltv":1,"htv":60000,"b":{"3":-1}})",
      R"({"sf":2,"ltv":1,"htv":60000,"b":{"-1":1}})",
      R"({"sk":-1,"ltv":1,"htv":60000,"sf":2,"c":[1]})",
      R"({})",
      // Documents that fail, in every member.
      R"({"x":[1,},"ltv":1,"htv":60000,"sf":2})",
      R"({"sf":2,"ltv":1,"htv":60000,"v":[1,"a"]})",
      R"({"sf":"2","ltv":1,"htv":60000})",
      R"({"sf":2.5,"ltv":1,"htv":60000})",
      R"({"sf":2,"ltv":1,"htv":60000,"b":{"x":1}})",
      R"({"sf":2,"ltv":1,"htv":60000,"b":{"1":1.5}})",
      R"({"sf":2,"ltv":1,"htv":60000,"b":{"1":1,}})",
      R"({"sf":2,"ltv":1,"htv":60000,"b":[1]})",
      R"({"sf":2,"ltv":1,"htv":60000,"c":{}})",
      R"({"sf":2,"ltv":1,,"htv":60000})",
      R"({"sf":2,"ltv":1,"htv":60000 "v":[1]})",
      R"({"sf":2,"ltv":1,"htv":60000,"v":[1])",
      R"({"sf":2,"ltv":01,"htv":60000})",
      R"({"ltv":1,"htv":60000,"sf":02,"v":[1]})",
      R"({"ltv":1,"htv":60000,"sf":2,"b":{"1":007}})",
      R"({"ltv":1,"htv":60000,"sf":2,"b":{"1":-}})",
      R"({"sf":2,"ltv":1,"htv":60000,"v":[1,2],"x":{"y":[1,}})",
      R"({"sf":2,"ltv":1,"htv":60000,"b":{"1":1},"c":[1,])",
      R"({"sf":2,"ltv":1,"htv":60000,"v":[1]})"
      "}",
      R"({"sf":2,"ltv":1,"htv":60000,"v":[1]},)",
  };
  auto importAndEncode = [](json::Result<MeasurementsUpload>& doc) -> std::string {
    for (auto& [key, agg] : *doc) {
      LogCapture quiet;
      if (auto r = agg->ImportHistograms(); !r) return "invalid: " + r.error();
      agg->ExportHistograms();
    }
    return json::Encode(*doc).value_or("<not encoded>");
  };
  for (const std::string& h : layouts) {
    for (const std::string& doc :
         {R"({"app":{"services":{"s":{"histogram":)" + h + "}}}}",
          R"({"app":{"services":{"s":{"operations":{"o":{"histogram":)" + h + R"(,"requests":1}}}}}})",
          R"({"app":{"services":{"s":{"operations":{"o":{"downstream":{"d":{"histogram":)" + h + "}}}}}}}}"}) {
      auto plain = json::DecodeFirst<MeasurementsUpload>(doc);
      auto merge = DecodeUploadForMerge(doc);
      ASSERT_EQ(merge.has_value(), plain.has_value()) << doc;
      if (!plain) {
        EXPECT_EQ(merge.error().message, plain.error().message) << doc;
        EXPECT_EQ(merge.error().offset, plain.error().offset) << doc;
        continue;
      }
      EXPECT_EQ(importAndEncode(merge), importAndEncode(plain)) << doc;
    }
  }
}

// An upload decoded for merging into an aggregate reads the errors and
// deprecations that aggregate holds only for what their merge takes; the
// rest of each is checked as it would be read. Merged, it gives what the
// upload read whole gives; a fault in a part that is not kept fails the
// document at the same byte with the same error; and it needs exactly the
// same memory budget.
TEST(Model, ErrorsTheTargetHoldsAreReadOnlyForTheMerge) {
  auto holding = [] {
    auto doc = json::DecodeFirst<MeasurementsUpload>(R"({"app":)" + kUpload + "}");
    EXPECT_TRUE(doc.has_value());
    AggregatedMeasurements target = NewAggregatedMeasurements();
    if (doc && doc->at("app")->ImportHistograms()) target.Merge(*doc->at("app"));
    return target;
  };
  const std::string trace =
      R"([{"function":"g","arguments":["a","b"],"file":"/app/c.php","line":9,"code":"g();","previousException":null},)"
      R"({"code":"h();","line":4,"previousException":{"message":"m","code":3,"type":"T"},"function":"h"}])";
  // e1 and d1 are held; e2 is new.
  const std::string valid[] = {
      R"({"app":)" + kUpload + "}",
      R"({"app":{"errors":{"e1":{"num":4,"service":"x","ops":{"GET /":2,"POST /":1},"id":"e1","error":{"type":{"k":[1]},)"
      R"("trace":)" +
          trace +
          R"(,"annotations":{"server.host":"web2,web1","other":"o"},"message":"m","extra":[1]}},)"
          R"("e2":{"id":"e2","error":{"trace":)" +
          trace +
          R"(,"annotations":{"server.host":"web9"}},"num":1}},)"
          R"("Deprecations":{"d1":{"error":null,"num":5,"ops":{"GET /":1}}}}})",
      // A repeated "error" replaces the earlier one, a null one leaves it;
      // a null record is dropped by the merge either way.
      R"({"app":{"errors":{"e1":{"error":{"annotations":{"server.host":"a"}},"error":{"line":3},"num":1},)"
      R"("e2":null},"Deprecations":{"d1":{"error":{"annotations":{"server.host":"b"}},"error":null}}}})",
      R"({"app":{"errors":{"e1":null,"e1":{"ERROR":{"Annotations":{"server.host":"c"}},"NUM":2}},"errors":{"e1":{"num":1}}}})",
      // Another application's errors are read the same way, and left alone.
      R"({"other":{"errors":{"e1":{"error":{"trace":)" + trace + R"(}}}},"app":{"errors":{"e1":{"num":3}}}})",
  };
  for (const std::string& doc : valid) {
    AggregatedMeasurements a = holding(), b = holding();
    auto plain = json::DecodeFirst<MeasurementsUpload>(doc);
    auto merge = DecodeUploadForMerge(doc, json::DefaultMemoryBudget(doc.size()), &b);
    ASSERT_TRUE(plain.has_value()) << doc;
    ASSERT_TRUE(merge.has_value()) << doc;
    ASSERT_TRUE(plain->at("app")->ImportHistograms().has_value());
    ASSERT_TRUE(merge->at("app")->ImportHistograms().has_value());
    a.Merge(*plain->at("app"));
    b.Merge(*merge->at("app"));
    a.ExportHistograms();
    b.ExportHistograms();
    a.Services->erase("__default");  // a random id on each side
    b.Services->erase("__default");
    EXPECT_EQ(EncodeOrDie(b), EncodeOrDie(a)) << doc;
  }

  const std::string invalid[] = {
      R"({"app":{"errors":{"e1":{"error":{"trace":[{"line":"3"}]}}}}})",
      R"({"app":{"errors":{"e1":{"error":{"trace":{"function":"f"}}}}}})",
      R"({"app":{"errors":{"e1":{"error":{"trace":[{"previousException":{"code":1.5}}]}}}}})",
      R"({"app":{"errors":{"e1":{"error":{"message":"bad \x escape"}}}}})",
      R"({"app":{"errors":{"e1":{"error":{"type":[1,]}}}}})",
      R"({"app":{"errors":{"e1":{"error":{"RecordedAt":1e3}}}}})",
      R"({"app":{"errors":{"e1":{"id":7}}}})",
      R"({"app":{"errors":{"e1":{"error":"text"}}}})",
      R"({"app":{"errors":{"e1":{"ops":{"GET /":"1"}}}}})",
      R"({"app":{"errors":{"e1":[]}}})",
      R"({"app":{"Deprecations":{"d1":{"error":{"trace":[null,{"arguments":[1]}]}}}}})",
  };
  const AggregatedMeasurements target = holding();
  for (const std::string& doc : invalid) {
    auto plain = json::DecodeFirst<MeasurementsUpload>(doc);
    auto merge = DecodeUploadForMerge(doc, json::DefaultMemoryBudget(doc.size()), &target);
    ASSERT_FALSE(plain.has_value()) << doc;
    ASSERT_FALSE(merge.has_value()) << doc;
    EXPECT_EQ(merge.error().code, plain.error().code) << doc;
    EXPECT_EQ(merge.error().message, plain.error().message) << doc;
    EXPECT_EQ(merge.error().offset, plain.error().offset) << doc;
  }

  // The smallest budget that reads a real upload is the same with a target
  // that holds its errors as without one. (Decoding for merging is charged a
  // little differently from plain decoding: the histograms.)
  bench::UploadShape shape = bench::VariedShape(3);
  const std::string text = bench::GenerateUpload(shape).json;
  auto generated = DecodeUploadForMerge(text);
  ASSERT_TRUE(generated.has_value());
  AggregatedMeasurements big = NewAggregatedMeasurements();
  ASSERT_TRUE(generated->begin()->second->ImportHistograms().has_value());
  big.Merge(*generated->begin()->second);
  ASSERT_FALSE(big.Errors->empty());
  auto reads = [&](size_t budget) {
    auto alone = DecodeUploadForMerge(text, budget);
    auto merge = DecodeUploadForMerge(text, budget, &big);
    EXPECT_EQ(merge.has_value(), alone.has_value()) << budget;
    if (!alone && !merge) {
      EXPECT_EQ(merge.error().offset, alone.error().offset) << budget;
      EXPECT_EQ(merge.error().message, alone.error().message) << budget;
    }
    return alone.has_value();
  };
  size_t low = 0, high = 4 * text.size();  // reads within high, not within low
  ASSERT_TRUE(reads(high));
  while (high - low > 1) {
    const size_t mid = low + (high - low) / 2;
    (reads(mid) ? high : low) = mid;
  }
}

// Real uploads, of the generator's own layout and of others, need well under
// their memory budget: reading them within four times their size, through
// either decoder, gives what reading without a bound gives, and the
// generator's layout comes back byte for byte.
TEST(Model, RealUploadsDecodeWithinFourTimesTheirSize) {
  const size_t kUnbounded = std::numeric_limits<size_t>::max();
  auto importAndEncode = [](json::Result<MeasurementsUpload> doc) {
    EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
    if (!doc) return std::string();
    for (auto& [key, agg] : *doc) {
      EXPECT_TRUE(agg->ImportHistograms().has_value()) << key;
      agg->ExportHistograms();
    }
    return json::Encode(*doc).value_or("");
  };
  for (uint64_t seed : {1, 2}) {
    for (bool varied : {false, true}) {
      bench::UploadShape shape = varied ? bench::VariedShape(seed) : bench::UploadShape{};
      shape.seed = seed;
      const std::string text = bench::GenerateUpload(shape).json;
      const size_t budget = 4 * text.size();
      const std::string unbounded = importAndEncode(json::DecodeFirst<MeasurementsUpload>(text, kUnbounded));
      EXPECT_EQ(importAndEncode(json::DecodeFirst<MeasurementsUpload>(text, budget)), unbounded) << seed << varied;
      EXPECT_EQ(importAndEncode(DecodeUploadForMerge(text, budget)), unbounded) << seed << varied;
      EXPECT_EQ(importAndEncode(DecodeUploadForMerge(text)), unbounded) << seed << varied;
      if (!varied) {
        EXPECT_EQ(unbounded, text) << seed;
      }
    }
  }
}

// Both decoders charge what the histograms of an upload make: count lists,
// sparse counts, and the bins they become.
TEST(Model, HistogramCountsAreChargedToTheUpload) {
  for (const char* counts : {R"("v":[#])", R"("c":[#])", R"("b":{#})"}) {
    const bool sparse = counts[1] == 'b';
    std::string list;
    for (int i = 0; i < 200000; ++i) list += (i ? "," : "") + (sparse ? "\"" + std::to_string(i) + "\":1" : "1");
    std::string doc =
        std::string(R"({"app":{"services":{"s":{"histogram":{"ltv":1,"htv":3600000000,"sf":5,)") + counts + "}}}}}";
    doc.replace(doc.find('#'), 1, list);
    constexpr size_t kBudget = 1 << 20;
    for (int way = 0; way < 2; ++way) {
      auto up = way == 0 ? json::DecodeFirst<MeasurementsUpload>(doc, kBudget) : DecodeUploadForMerge(doc, kBudget);
      ASSERT_FALSE(up.has_value()) << counts << way;
      EXPECT_EQ(up.error().code, json::ErrorCode::kTooLarge) << counts << way;
      EXPECT_TRUE(way == 0 ? json::DecodeFirst<MeasurementsUpload>(doc).has_value()
                           : DecodeUploadForMerge(doc).has_value())
          << counts << way;
    }
  }
}

TEST(Model, ExportRefreshesEveryLiveHistogram) {
  // Operation "cold" has no histogram of its own; its downstream target has
  // one, and its merged counts must reach the wire like everyone else's.
  const std::string doc =
      R"({"services":{"s":{"operations":{"cold":{"downstream":{"d":{"histogram":{"ltv":1,"htv":60000,"sf":2,"c":[0,2]},"requests":2}}},)"
      R"("hot":{"histogram":{"ltv":1,"htv":60000,"sf":2,"b":{"3":1}},"downstream":{"d":{"histogram":{"ltv":1,"htv":60000,"sf":2,"c":[4]}}}}}}}})";
  AggregatedMeasurements m = DecodeAggregate(doc);
  ASSERT_TRUE(m.ImportHistograms().has_value());
  AggregatedMeasurements second = DecodeAggregate(doc);
  ASSERT_TRUE(second.ImportHistograms().has_value());
  m.Merge(second);
  AggregatedService& s = *m.Services->at("s");
  AggregatedOperation& cold = *s.Operations->at("cold");
  AggregatedOperation& hot = *s.Operations->at("hot");
  ASSERT_TRUE(cold.Downstream->at("d")->histogram.has_value());
  hot.responseHistogram->RecordValues(3);
  m.ExportHistograms();
  const AggregatedDownstream& d = *cold.Downstream->at("d");
  EXPECT_EQ(d.Count, 4);
  EXPECT_TRUE(d.Snapshot->Counts.empty());
  EXPECT_EQ(d.Snapshot->Values, (std::vector<int64_t>{-1, 4}));
  EXPECT_EQ(cold.ResponseSnapshot, nullptr);
  EXPECT_EQ(hot.ResponseSnapshot->Values, (std::vector<int64_t>{-3, 3}));
  EXPECT_TRUE(hot.ResponseSnapshot->Buckets.empty());
  EXPECT_EQ(hot.Downstream->at("d")->Snapshot->Values, (std::vector<int64_t>{8}));
  EXPECT_EQ(s.ResponseSnapshot, nullptr);  // never had one, never live

  AggregatedMeasurements none = DecodeAggregate(kUpload);
  for (auto& [name, op] : *none.Services->at("__default")->Operations) op->ResponseSnapshot.reset();
  none.Services->at("__default")->ResponseSnapshot.reset();
  const std::string before = EncodeOrDie(none);
  none.ExportHistograms();  // nothing imported: nothing live
  EXPECT_EQ(EncodeOrDie(none), before);
}

}  // namespace
}  // namespace apm::model
