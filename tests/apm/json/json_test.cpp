#include "apm/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <malloc.h>

#include <gtest/gtest.h>

// Live heap bytes and their peak, counted while `counting` is set, so that the
// memory budget's tests see what reading really allocated. One thread only.
namespace heap {
bool counting = false;
std::int64_t live = 0;
std::int64_t peak = 0;
}  // namespace heap

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (heap::counting) {
    heap::live += static_cast<std::int64_t>(malloc_usable_size(p));
    heap::peak = std::max(heap::peak, heap::live);
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (heap::counting) heap::live -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace demo {

using namespace apm::json;

struct Inner {
  std::string text;
  std::int64_t n = 0;
};
constexpr auto DescribeJson(Tag<Inner>) { return Record(Member(&Inner::text, "text"), Member(&Inner::n, "n")); }

struct Ints {
  std::int8_t i8 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  double d = 0;
  float f = 0;
};
constexpr auto DescribeJson(Tag<Ints>) {
  return Record(Member(&Ints::i8, "i8"), Member(&Ints::i64, "i64"), Member(&Ints::u8, "u8"), Member(&Ints::u32, "u32"),
                Member(&Ints::u64, "u64"), Member(&Ints::d, "d"), Member(&Ints::f, "f"));
}

struct Doc {
  std::string name;
  std::string Name;  // matched by exact key before the case-insensitive one
  bool flag = false;
  Inner inner;
  std::optional<Inner> ref;
  std::optional<std::vector<std::string>> list;
  std::vector<std::int64_t> plainList;
  std::optional<std::map<std::string, std::string>> map;
  std::map<std::int64_t, std::string> intMap;
  std::unordered_map<std::uint32_t, bool> uintMap;
  Time at;
  Value any;
  std::int64_t secret = 0;
  std::int64_t hidden = 0;
};
constexpr auto DescribeJson(Tag<Doc>) {
  using T = Doc;
  return Record(Member(&T::name, "name"), Member(&T::Name, "Name"), Member(&T::flag, "flag"),
                Member(&T::inner, "inner"), Member(&T::ref, "ref"), Member(&T::list, "list"),
                Member(&T::plainList, "plain"), Member(&T::map, "map"), Member(&T::intMap, "intMap"),
                Member(&T::uintMap, "uintMap"), Member(&T::at, "at"), Member(&T::any, "any"),
                NotTransmitted(&T::secret), Member(&T::hidden, "hidden", kNotTransmitted));
}

struct Omit {
  std::string s;
  std::int64_t i = 0;
  double d = 0;
  bool b = false;
  std::optional<Inner> ref;
  std::optional<std::vector<int>> list;
  std::map<std::string, int> map;
  Value any;
  Inner inner;  // never left out
  Time at;      // never left out
};
constexpr auto DescribeJson(Tag<Omit>) {
  using T = Omit;
  return Record(Member(&T::s, "s", kOmitEmpty), Member(&T::i, "i", kOmitEmpty), Member(&T::d, "d", kOmitEmpty),
                Member(&T::b, "b", kOmitEmpty), Member(&T::ref, "ref", kOmitEmpty),
                Member(&T::list, "list", kOmitEmpty), Member(&T::map, "map", kOmitEmpty),
                Member(&T::any, "any", kOmitEmpty), Member(&T::inner, "inner", kOmitEmpty),
                Member(&T::at, "at", kOmitEmpty));
}

struct Head {
  std::string version;
  std::int64_t started = 0;
};
constexpr auto DescribeJson(Tag<Head>) {
  return Record(Member(&Head::version, "version"), Member(&Head::started, "started"));
}
struct Mixed {
  Head head;
  Inner tail;
  bool last = false;
};
constexpr auto DescribeJson(Tag<Mixed>) {
  return Record(Embedded(&Mixed::head), Embedded(&Mixed::tail), Member(&Mixed::last, "last"));
}

// Member keys that need escaping themselves.
struct OddKeys {
  int lt = 0;
  int quoted = 0;
};
constexpr auto DescribeJson(Tag<OddKeys>) {
  return Record(Member(&OddKeys::lt, "<", kOmitEmpty), Member(&OddKeys::quoted, "\"q\xFF"));
}

// One key that fills two fields: "range" is [lo, hi].
struct Range {
  std::string name;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
};
struct RangeCodec {
  static bool Read(Reader& r, Range& v) {
    std::vector<std::int64_t> ends;
    if (!Codec<std::vector<std::int64_t>>::Read(r, ends)) return false;
    if (ends.size() != 2) return r.Fail(ErrorCode::kRefused, "a range has two ends");
    v.lo = ends[0];
    v.hi = ends[1];
    return true;
  }
  static void Write(Writer& w, const Range& v) { Codec<std::vector<std::int64_t>>::Write(w, {v.lo, v.hi}); }
  static bool IsEmpty(const Range& v) { return v.lo == 0 && v.hi == 0; }
};
constexpr auto DescribeJson(Tag<Range>) {
  return Record(Member(&Range::name, "name"), RecordMember<RangeCodec, Range>("range", kOmitEmpty));
}

}  // namespace demo

namespace {

using apm::json::Decode;
using apm::json::DecodeFirst;
using apm::json::Encode;
using apm::json::ErrorCode;
using apm::json::Time;
using apm::json::Value;

std::string Enc(const auto& v) {
  auto r = Encode(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : "<error>";
}

TEST(JsonWriter, EscapesTextsExactly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xC3", R"("\ufffd")"},                      // truncated sequence
      {"\xE2\x82", R"("\ufffd\ufffd")"},            // one escape per invalid byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong form
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},         // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    std::string out;
    apm::json::Writer w(out);
    w.String(c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Escapes at the first and last byte, next to 8-byte word boundaries and
// across the 4096-byte slices long texts are written in.
TEST(JsonWriter, EscapesAtEdgesAndInLongTexts) {
  const std::string a4095(4095, 'a');
  const struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"<", R"("\u003c")"},
      {"\"abcdefgh", R"("\"abcdefgh")"},
      {"abcdefgh&", R"("abcdefgh\u0026")"},
      {"abcdefg>", R"("abcdefg\u003e")"},
      {"abcdefghijklmno\x1f", R"("abcdefghijklmno\u001f")"},
      {"abcdefgh\xFF", R"("abcdefgh\ufffd")"},
      {"1234567\xE2\x80\xA9", R"("1234567\u2029")"},
      {a4095 + "\xE2\x80\xA8<", "\"" + a4095 + R"(\u2028\u003c")"},  // straddles a slice
      {a4095 + "\xF0\x9F\x98\x80z", "\"" + a4095 + "\xF0\x9F\x98\x80z\""},
      {a4095 + "\xC3", "\"" + a4095 + R"(\ufffd")"},  // truncated at the very end
      {std::string(4096, 'b') + "\\", "\"" + std::string(4096, 'b') + R"(\\")"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix";
    apm::json::Writer w(out);
    w.String(c.in);
    EXPECT_EQ(out, "prefix" + c.out) << c.in.size();
  }
  // Every byte escaped to six: the most room a text can take.
  std::string controls(10000, '\x01');
  std::string expected = "\"";
  for (int i = 0; i < 10000; ++i) expected += "\\u0001";
  expected += "\"";
  std::string out;
  apm::json::Writer w(out);
  w.String(controls);
  EXPECT_EQ(out, expected);
  // Keys take the same escaping, with their comma and colon.
  std::map<std::string, int> keys{{"", 1}, {"a\"<", 2}, {"\xFF", 3}};
  EXPECT_EQ(Enc(keys), R"({"":1,"a\"\u003c":2,"\ufffd":3})");
  EXPECT_EQ(Enc(demo::OddKeys{1, 2}), R"({"\u003c":1,"\"q\ufffd":2})");
  EXPECT_EQ(Enc(demo::OddKeys{0, 2}), R"({"\"q\ufffd":2})");
}

TEST(JsonWriter, FormatsNumbersInShortestForm) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-42.0, "-42"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    Value v;
    v.v = c.in;
    EXPECT_EQ(Enc(v), c.out) << c.in;
  }
  std::string out;
  apm::json::Writer w(out);
  w.Integer(std::numeric_limits<std::int64_t>::min());
  w.Char(',');
  w.Integer(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808,18446744073709551615");
}

// The word-at-a-time integer writer against the standard library, at every
// digit count, both signs and the edges of the fast range.
TEST(JsonWriter, IntegersAreWrittenAsTheirDecimalText) {
  std::vector<std::int64_t> values = {0,
                                      1,
                                      9,
                                      10,
                                      99,
                                      100,
                                      9999,
                                      10000,
                                      12345678,
                                      99999999,
                                      100000000,
                                      1700000000,
                                      std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min()};
  std::uint64_t x = 88172645463325252u;  // xorshift: values of every length
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    values.push_back(static_cast<std::int64_t>(x >> (x % 64)));
  }
  // Negated through unsigned arithmetic: the int64 minimum negates to itself.
  for (std::size_t i = 0, n = values.size(); i < n; ++i)
    values.push_back(static_cast<std::int64_t>(std::uint64_t{0} - static_cast<std::uint64_t>(values[i])));
  for (std::int64_t v : values) {
    char buf[apm::json::Writer::kIntegerRoom];
    const std::string got(buf, apm::json::Writer::PutInteger(buf, v));
    char want[32];
    const std::string expected(want, std::to_chars(want, want + sizeof want, v).ptr);
    ASSERT_EQ(got, expected);
  }
  EXPECT_EQ(Enc(std::vector<std::int64_t>{-37, 0, 5, -100000000, 99999999}), "[-37,0,5,-100000000,99999999]");
  EXPECT_EQ(Enc(std::vector<std::uint64_t>{18446744073709551615u, 0}), "[18446744073709551615,0]");
  EXPECT_EQ(Enc(std::vector<std::uint8_t>{255, 7}), "[255,7]");
}

TEST(JsonWriter, NotFiniteNumbersFailTheDocument) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    demo::Ints rec;
    rec.d = d;
    auto r = Encode(rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::kNotFinite);
  }
}

TEST(JsonWriter, WritesMembersInOrderWithAbsentAndEmptyCollections) {
  demo::Doc d;
  EXPECT_EQ(Enc(d), R"({"name":"","Name":"","flag":false,"inner":{"text":"","n":0},"ref":null,)"
                    R"("list":null,"plain":[],"map":null,"intMap":{},"uintMap":{},)"
                    R"("at":"0001-01-01T00:00:00Z","any":null})");
  d.list.emplace();
  d.map.emplace();
  d.ref.emplace();
  d.intMap = {{9, "nine"}, {10, "ten"}, {-1, "minus"}, {100, "hundred"}};
  d.uintMap = {{2, true}, {10, false}, {1, true}};
  const std::string out = Enc(d);
  EXPECT_NE(out.find(R"("ref":{"text":"","n":0},"list":[],"plain":[],"map":{})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("intMap":{"-1":"minus","10":"ten","100":"hundred","9":"nine"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("uintMap":{"1":true,"10":false,"2":true})"), std::string::npos) << out;
}

TEST(JsonWriter, SortsTextKeysByteByByte) {
  std::unordered_map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"\xC3\xA9", 4}, {"ab", 5}};
  EXPECT_EQ(Enc(m), "{\"B\":3,\"a\":2,\"ab\":5,\"b\":1,\"\xC3\xA9\":4}");
  std::map<std::string, int> sorted{{"\xC3\xA9", 4}, {"z", 1}};
  EXPECT_EQ(Enc(sorted), "{\"z\":1,\"\xC3\xA9\":4}");
}

TEST(JsonWriter, OmitEmptyLeavesOutEmptyValuesButNeverRecordsOrTimes) {
  demo::Omit o;
  EXPECT_EQ(Enc(o), R"({"inner":{"text":"","n":0},"at":"0001-01-01T00:00:00Z"})");
  o.list.emplace();  // present but empty still counts as empty
  o.any.v = std::string();
  o.ref.emplace();
  o.d = -0.0;
  EXPECT_EQ(Enc(o), R"({"ref":{"text":"","n":0},"any":"","inner":{"text":"","n":0},"at":"0001-01-01T00:00:00Z"})");
}

TEST(JsonWriter, EmbeddedRecordsStandInPlace) {
  demo::Mixed m{{"1.2", 7}, {"x", 3}, true};
  const std::string text = Enc(m);
  EXPECT_EQ(text, R"({"version":"1.2","started":7,"text":"x","n":3,"last":true})");
  auto back = Decode<demo::Mixed>(R"({"n":9,"VERSION":"2","last":true,"started":1})");
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->head.version, "2");
  EXPECT_EQ(back->head.started, 1);
  EXPECT_EQ(back->tail.n, 9);
  EXPECT_TRUE(back->last);
}

TEST(JsonWriter, RecordMembersSeeTheWholeRecord) {
  EXPECT_EQ(Enc(demo::Range{"a", 1, 5}), R"({"name":"a","range":[1,5]})");
  EXPECT_EQ(Enc(demo::Range{"a", 0, 0}), R"({"name":"a"})");  // omit-empty asks the codec
  auto back = Decode<demo::Range>(R"({"RANGE":[2,3],"x":[9,9],"name":"b"})");
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->name, "b");
  EXPECT_EQ(back->lo, 2);
  EXPECT_EQ(back->hi, 3);
  auto bad = Decode<demo::Range>(R"({"range":[1]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, ErrorCode::kRefused);
}

TEST(JsonReader, MatchesKeysExactlyFirstThenByCaseFolding) {
  auto d = Decode<demo::Doc>(R"({"Name":"exact","FLAG":true,"INNER":{"TEXT":"t"}})");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->Name, "exact");
  EXPECT_EQ(d->name, "");
  EXPECT_TRUE(d->flag);
  EXPECT_EQ(d->inner.text, "t");

  d = Decode<demo::Doc>(R"({"NAME":"folded"})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->name, "folded");  // the first member that folds equal

  // Keys that start like the expected next member but are another key, and
  // escaped spellings of member keys.
  d = Decode<demo::Doc>(R"({"nam":"x","namex":"y","n\u0061me":"escaped","fla\u0067":true,"name" :"spaced"})");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->name, "spaced");
  EXPECT_TRUE(d->flag);
  d = Decode<demo::Doc>(R"({"n\u0061me":"escaped"})");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->name, "escaped");
  EXPECT_EQ(d->Name, "");
  EXPECT_FALSE(Decode<demo::Doc>(R"({"name")").has_value());
  EXPECT_FALSE(Decode<demo::Doc>(R"({"name"})").has_value());
  EXPECT_FALSE(Decode<demo::Doc>(R"({"name""x"})").has_value());

  // U+212A KELVIN SIGN and U+017F LONG S fold onto k and s.
  auto m = Decode<demo::Mixed>("{\"VER\xC5\xBFION\":\"v\",\"\\u017ftarted\":4}");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->head.version, "v");
  EXPECT_EQ(m->head.started, 4);
  EXPECT_TRUE(apm::json::detail::EqualFold("\xE2\x84\xAA", "k"));
  EXPECT_FALSE(apm::json::detail::EqualFold("\xC3\xA9", "e"));
  EXPECT_FALSE(apm::json::detail::EqualFold("ab", "abc"));
}

// Members in any order, among unknown keys that look like member keys, bind
// as in the declared order.
TEST(JsonReader, MembersInAnyOrderBindTheSame) {
  const std::string inOrder = R"({"i8":-1,"i64":2,"u8":3,"u32":4,"u64":5,"d":0.5,"f":1.5})";
  const std::string orders[] = {
      R"({"f":1.5,"d":0.5,"u64":5,"u32":4,"u8":3,"i64":2,"i8":-1})",
      R"({"u32":4,"i6":9,"i8":-1,"u64":5,"i644":9,"F":1.5,"u8":3,"d":0.5,"64":9,"i64":2})",
      R"({"x":{"i8":7},"u8":3,"I64":2,"i8":-1,"d":0.5,"u64":5,"u32":4,"f":1.5})",
  };
  const std::string want = Enc(*Decode<demo::Ints>(inOrder));
  for (const std::string& doc : orders) {
    auto d = Decode<demo::Ints>(doc);
    ASSERT_TRUE(d.has_value()) << doc << ": " << d.error().message;
    EXPECT_EQ(Enc(*d), want) << doc;
  }
  // The exact key wins over a folded one in any order.
  auto d = Decode<demo::Doc>(R"({"flag":true,"NAME":"folded","Name":"exact"})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Name, "exact");
  EXPECT_EQ(d->name, "folded");
}

TEST(JsonReader, SkipsUnknownMembersWhateverTheyHold) {
  const std::string skipped = R"({"x":{"deep":[1,2,{"a":null}],"big":123456789012345678901234567890},)"
                              "\"y\":\"bad utf8 \xFF\xFE in skipped text\",\"z\":[true,false,null,-0.5e-3],"
                              R"("n":1}
)";
  auto d = Decode<demo::Inner>(skipped);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->n, 1);
  EXPECT_EQ(Enc(*d), R"({"text":"","n":1})");
}

TEST(JsonReader, RepeatedKeyLaterValueWins) {
  auto d = Decode<demo::Doc>(
      R"({"name":"a","name":"b","inner":{"text":"t","n":1},"inner":{"n":2},)"
      R"("list":["x"],"list":["y","z"],"map":{"a":"1"},"map":{"b":"2"},"intMap":{"1":"a","01":"b"}})");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->name, "b");
  EXPECT_EQ(d->inner.text, "");
  EXPECT_EQ(d->inner.n, 2);
  EXPECT_EQ(*d->list, (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(*d->map, (std::map<std::string, std::string>{{"b", "2"}}));
  EXPECT_EQ(d->intMap, (std::map<std::int64_t, std::string>{{1, "b"}}));
}

TEST(JsonReader, NullLeavesScalarsAndRecordsButClearsCollectionsAndReferences) {
  auto d = Decode<demo::Doc>(R"({"name":"kept","flag":true,"inner":{"n":5},"at":"1970-01-01T02:01:40+01:00",)"
                             R"("ref":{},"list":["x"],"plain":[1],"map":{},"intMap":{"1":"a"},"any":1,)"
                             R"("name":null,"flag":null,"inner":null,"at":null,"ref":null,"list":null,)"
                             R"("plain":null,"map":null,"intMap":null,"any":null})");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->name, "kept");
  EXPECT_TRUE(d->flag);
  EXPECT_EQ(d->inner.n, 5);
  EXPECT_EQ(d->at, (Time{3700, 0, 60}));
  EXPECT_FALSE(d->ref.has_value());
  EXPECT_FALSE(d->list.has_value());
  EXPECT_TRUE(d->plainList.empty());
  EXPECT_FALSE(d->map.has_value());
  EXPECT_TRUE(d->intMap.empty());
  EXPECT_TRUE(d->any.IsNull());

  auto top = Decode<demo::Inner>("null");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(Enc(*top), R"({"text":"","n":0})");
  auto list = Decode<std::optional<std::vector<std::optional<demo::Inner>>>>("[null,{}]");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Enc(*list), R"([null,{"text":"","n":0}])");
}

TEST(JsonReader, IntegersAreRangeCheckedAndNeedIntegerForm) {
  const struct {
    const char* doc;
    ErrorCode error;  // kSyntax with ok=true means success
    bool ok;
  } cases[] = {
      {R"({"i8":127,"i64":-9223372036854775808,"u8":255,"u64":18446744073709551615})", {}, true},
      {R"({"i8":-128,"i64":9223372036854775807,"u32":4294967295,"u64":0})", {}, true},
      {R"({"i64":-0})", {}, true},
      {R"({"i8":128})", ErrorCode::kOutOfRange, false},
      {R"({"i8":-129})", ErrorCode::kOutOfRange, false},
      {R"({"i64":9223372036854775808})", ErrorCode::kOutOfRange, false},
      {R"({"i64":-9223372036854775809})", ErrorCode::kOutOfRange, false},
      {R"({"u32":4294967296})", ErrorCode::kOutOfRange, false},
      {R"({"u32":-1})", ErrorCode::kOutOfRange, false},
      {R"({"u64":-0})", ErrorCode::kOutOfRange, false},
      {R"({"u64":18446744073709551616})", ErrorCode::kOutOfRange, false},
      {R"({"u64":123456789012345678901234567890})", ErrorCode::kOutOfRange, false},
      {R"({"u64":18446744073709551620})", ErrorCode::kOutOfRange, false},
      {R"({"u64":99999999999999999999})", ErrorCode::kOutOfRange, false},
      {R"({"u64":-18446744073709551615})", ErrorCode::kOutOfRange, false},
      {R"({"i64":1234567890123456789.5})", ErrorCode::kNotInteger, false},
      {R"({"i64":99999999999999999999.5})", ErrorCode::kNotInteger, false},
      {R"({"i64":12345678901234567890e-1})", ErrorCode::kNotInteger, false},
      {R"({"i64":0e0})", ErrorCode::kNotInteger, false},
      {R"({"i64":-0.0})", ErrorCode::kNotInteger, false},
      {R"({"i64":00})", ErrorCode::kSyntax, false},
      {R"({"i64":-01})", ErrorCode::kSyntax, false},
      {R"({"i64":1.})", ErrorCode::kSyntax, false},
      {R"({"i64":12)", ErrorCode::kSyntax, false},  // the input ends after the digits
      {R"({"i64":1.0})", ErrorCode::kNotInteger, false},
      {R"({"i64":1e2})", ErrorCode::kNotInteger, false},
      {R"({"i64":1E+0})", ErrorCode::kNotInteger, false},
      {R"({"i64":"1"})", ErrorCode::kWrongKind, false},
      {R"({"i64":true})", ErrorCode::kWrongKind, false},
      {R"({"i64":[]})", ErrorCode::kWrongKind, false},
      {R"({"i64":01})", ErrorCode::kSyntax, false},
      {R"({"i64":+1})", ErrorCode::kSyntax, false},
      {R"({"i64":-})", ErrorCode::kSyntax, false},
      {R"({"d":1e400})", ErrorCode::kOutOfRange, false},
      {R"({"d":"1.5"})", ErrorCode::kWrongKind, false},
      {R"({"d":1.})", ErrorCode::kSyntax, false},
      {R"({"d":.5})", ErrorCode::kSyntax, false},
  };
  for (const auto& c : cases) {
    // Numbers near the end of the input and numbers with more input after
    // them take different reading paths.
    std::string padded = c.doc;
    if (padded.back() == '}') padded.insert(padded.size() - 1, R"(,"zz":"................")");
    for (const std::string& doc : {std::string(c.doc), padded}) {
      auto r = Decode<demo::Ints>(doc);
      EXPECT_EQ(r.has_value(), c.ok) << doc;
      if (!c.ok && !r) {
        EXPECT_EQ(r.error().code, c.error) << doc << ": " << r.error().message;
      }
    }
  }
  auto r =
      Decode<demo::Ints>(R"({"i8":-128,"i64":-9223372036854775808,"u8":255,"u64":18446744073709551615,"d":1e-400})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->i8, -128);
  EXPECT_EQ(r->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r->d, 0.0);  // underflow reads as zero
  // Around 19 and 20 digits, where a number can first exceed 64 bits.
  const struct {
    const char* text;
    std::uint64_t value;
  } big[] = {
      {"9999999999999999999", 9999999999999999999u},
      {"10000000000000000000", 10000000000000000000u},
      {"18446744073709551609", 18446744073709551609u},
      {"18446744073709551614", 18446744073709551614u},
      {"1844674407370955161", 1844674407370955161u},
      {" \n\t7 ", 7},
      {"0", 0},
  };
  const struct {
    const char* text;
    std::int64_t value;
  } signedCases[] = {
      {"-9223372036854775807", -9223372036854775807},
      {"-1000000000000000000", -1000000000000000000},
      {"922337203685477580", 922337203685477580},
      {"-0", 0},
      {"-7", -7},
      {"12345678", 12345678},
      {"-123456789", -123456789},
      {"1700000000", 1700000000},
  };
  // Each text alone and with white space after it: near the end of the input
  // the reader takes another path.
  const auto readsAs = [](const auto& cases, auto type) {
    for (const auto& c : cases) {
      for (const std::string& text : {std::string(c.text), std::string(c.text) + "          "}) {
        auto r = Decode<decltype(type)>(text);
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
        EXPECT_EQ(*r, c.value) << text;
      }
    }
  };
  readsAs(big, std::uint64_t{});
  readsAs(signedCases, std::int64_t{});
  // The error points at the end of the number whichever path read it.
  auto u = Decode<std::vector<std::int64_t>>("[1,12345678901234567890.5]");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().code, ErrorCode::kNotInteger);
  EXPECT_EQ(u.error().offset, 25u);
  // A huge integer is a valid value for a floating-point member.
  r = Decode<demo::Ints>(R"({"d":123456789012345678901234567890})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->d, 1.2345678901234568e29);
}

// The tight loop for integer lists must read exactly what the general list
// reader reads, and fail with the same error at the same offset.
}  // namespace
namespace demo {
struct IntList {
  std::vector<std::int64_t> v;
};
struct IntListCodec {
  static bool Read(Reader& r, std::vector<std::int64_t>& v) {
    if (r.TryNull()) {
      v.clear();
      return true;
    }
    return r.ReadIntegerList(v);
  }
  static void Write(Writer&, const std::vector<std::int64_t>&) {}
  static bool IsEmpty(const std::vector<std::int64_t>& v) { return v.empty(); }
};
constexpr auto DescribeJson(Tag<IntList>) { return Record(Member<IntListCodec>(&IntList::v, "v")); }

struct PlainIntList {
  std::vector<std::int64_t> v;
};
constexpr auto DescribeJson(Tag<PlainIntList>) { return Record(Member(&PlainIntList::v, "v")); }
}  // namespace demo
namespace {
using demo::IntList;
using demo::PlainIntList;

TEST(JsonReader, IntegerListFastPathAgreesWithGeneralPath) {
  const char* lists[] = {
      "[]",
      "[0]",
      "[-0]",
      "[1,-2,3]",
      "[-37,19,-54,2]",
      "[ 1,2]",
      "[1 ,2]",
      "[1, 2]",
      "[1,2 ]",
      "[null,5]",
      "[5,null]",
      "[999999999999999999,-999999999999999999]",    // 18 digits: the loop's limit
      "[9223372036854775807,-9223372036854775808]",  // 19 digits: handed over
      "[9223372036854775808]",
      "[-9223372036854775809]",
      "[12345678901234567890123]",
      "[1.5]",
      "[1e3]",
      "[01]",
      "[-]",
      "[+1]",
      "[1,]",
      "[,1]",
      "[1;2]",
      "[1",
      "[1,",
      "[",
      "[\"1\"]",
      "[true]",
      "[[1]]",
      "[1]x",
      "{}",
      "7",
      // Long enough for the eight-bytes-at-a-time reading.
      "[1,22,333,4444,55555,666666,7777777,88888888,999999999,1234567890,0,0,0]",
      "[12345678,123456789,12345678901234567,123456789012345678,-123456789012345678,5]",
      "[1234567890123456789,1]",
      "[-9223372036854775808,1,2,3,4,5]",
      "[99999999999999999999,1]",
      "[01,2,3,4,5,6,7,8]",
      "[10,20,30,00,1,2,3,4]",
      "[-0,-00,1,2,3,4]",
      "[5,6,7,8,9,10.5,1]",
      "[5,6,7,8,9,10e1,1]",
      "[5,6,7,8,9,-,1,2,3,4,5]",
      "[/,1,2,3,4,5,6,7]",
      "[5,6,7,8,9,12345678\x01,1]",
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]",
      // Long enough for sixteen bytes at a time, with the odd number late.
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17 ,18,19,20,21,22,23,24,25,26]",
      "[1,2,3,4,5,6,7,8,9,10,11,123456789012,-1234567890123,13,14,15,16,17,18,19,20]",
      "[1,2,3,4,5,6,7,8,9,10,011,12,13,14,15,16,17,18,19,20,21,22,23,24,25]",
      "[1,2,3,4,5,6,7,8,9,1-2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]",
      "[1,2,3,4,5,6,7,8,1234567890123456789012,1,2,3,4,5,6,7,8,9,10,11,12]",
      "[-1,-22,-333,-4444,-55555,-666666,-7777777,-88888888,-0,0,1,22,333,4444,55555]",
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,--1]",
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,]",
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26",
      // Runs of zeros (dense histogram counts), taken eight at a time, with
      // other numbers and faults just after, inside or at the end of a run.
      "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]",
      "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,-12,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5]",
      "[3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]",
      "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,00,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]",
      "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]",
      "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,",
      "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0 ,0,0,0,0,0,0,0,0]",
  };
  for (const char* list : lists) {
    for (const char* pad : {"", R"(,"pad":"................")"}) {
      const std::string doc = std::string(R"({"v":)") + list + pad + "}";
      auto fast = Decode<IntList>(doc);
      auto general = Decode<PlainIntList>(doc);
      ASSERT_EQ(fast.has_value(), general.has_value()) << doc;
      if (fast) {
        EXPECT_EQ(fast->v, general->v) << doc;
      } else {
        EXPECT_EQ(fast.error().code, general.error().code) << doc;
        EXPECT_EQ(fast.error().offset, general.error().offset) << doc;
        EXPECT_EQ(fast.error().message, general.error().message) << doc;
      }
    }
  }
  auto r = Decode<IntList>(
      R"({"v":[-37,19,-999999999999999999,9223372036854775807,0,87654321,-1234567,10,7],"pad":"........"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->v, (std::vector<std::int64_t>{-37, 19, -999999999999999999, 9223372036854775807, 0, 87654321, -1234567,
                                             10, 7}));
}

TEST(JsonReader, FloatingPointOverflowFailsAndUnderflowReadsAsZero) {
  const std::string zeros(400, '0');
  // Whether the number is too large or too small depends on where its first
  // significant digit lands, not on the sign of the written exponent.
  const struct {
    std::string number;
    bool ok;
    double d;  // expected value of the double member (sign included)
  } cases[] = {
      {"1e400", false, 0},
      {"-1e400", false, 0},
      {"1" + zeros, false, 0},
      {"1" + zeros + "e-1", false, 0},
      {"0.0001e+400", false, 0},
      {"1e-400", true, 0.0},
      {"-1e-400", true, -0.0},
      {"0." + zeros + "1", true, 0.0},
      {"-0." + zeros + "1", true, -0.0},
      {"0." + zeros + "1e+5", true, 0.0},
      {"1e-99999999999999999999999", true, 0.0},
      {"1" + zeros + "e-398", true, 100.0},
  };
  for (const auto& c : cases) {
    auto r = Decode<demo::Ints>(R"({"d":)" + c.number + "}");
    ASSERT_EQ(r.has_value(), c.ok) << c.number.substr(0, 40) << "... (" << c.number.size() << ")";
    if (!c.ok) {
      EXPECT_EQ(r.error().code, ErrorCode::kOutOfRange);
      continue;
    }
    EXPECT_EQ(r->d, c.d) << c.number.substr(0, 40);
    EXPECT_EQ(std::signbit(r->d), std::signbit(c.d)) << c.number.substr(0, 40);
    auto any = Decode<Value>(c.number);
    ASSERT_TRUE(any.has_value()) << c.number.substr(0, 40);
    EXPECT_EQ(std::get<double>(any->v), c.d);
  }
  // The same rule for single precision, whose range ends much sooner.
  const struct {
    std::string number;
    bool ok;
    float f;
  } floats[] = {
      {"1e39", false, 0},      {"1" + std::string(40, '0') + "e-1", false, 0},  {"3.4028235e38", true, 3.4028235e38f},
      {"-1e-46", true, -0.0f}, {"0." + std::string(50, '0') + "1", true, 0.0f},
  };
  for (const auto& c : floats) {
    auto r = Decode<demo::Ints>(R"({"f":)" + c.number + "}");
    ASSERT_EQ(r.has_value(), c.ok) << c.number;
    if (!c.ok) continue;
    EXPECT_EQ(r->f, c.f) << c.number;
    EXPECT_EQ(std::signbit(r->f), std::signbit(c.f)) << c.number;
  }
}

TEST(JsonReader, NotTransmittedMembersAreNeitherReadNorWritten) {
  // Both ways of declaring one: NotTransmitted(&T::m) and the flag on Member.
  auto d = Decode<demo::Doc>(R"({"secret":5,"hidden":6,"HIDDEN":7,"name":"n"})");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->secret, 0);
  EXPECT_EQ(d->hidden, 0);
  EXPECT_EQ(d->name, "n");
  d->secret = 8;
  d->hidden = 9;
  const std::string out = Enc(*d);
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  demo::Doc plain;
  plain.name = "n";
  EXPECT_EQ(out, Enc(plain));
}

TEST(JsonReader, IntegerMapKeysAreDecimalTexts) {
  using IntMap = std::map<std::int64_t, int>;
  using UintMap = std::map<std::uint32_t, int>;
  auto ok = Decode<IntMap>(R"({"+7":1,"-9223372036854775808":2,"007":3,"10":4})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, (IntMap{{7, 3}, {std::numeric_limits<std::int64_t>::min(), 2}, {10, 4}}));
  EXPECT_EQ(Enc(*ok), R"({"-9223372036854775808":2,"10":4,"7":3})");
  for (const char* bad : {R"({"x":1})", R"({"":1})", R"({"+":1})", R"({" 1":1})", R"({"1 ":1})", R"({"1.0":1})",
                          R"({"1e2":1})", R"({"9223372036854775808":1})", R"({"0x10":1})"}) {
    auto r = Decode<IntMap>(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::kBadMapKey) << bad;
  }
  for (const char* bad : {R"({"-1":1})", R"({"+1":1})", R"({"4294967296":1})"}) {
    auto r = Decode<UintMap>(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

TEST(JsonReader, TextsAreUnescapedAndKeptValidUtf8) {
  const struct {
    const char* doc;
    std::string text;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9\u20ac")", "\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},                            // lone high surrogate
      {R"("\ude00\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // lone low, then a pair
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},  // high followed by a non-surrogate
      {"\"raw \xFF byte\"", "raw \xEF\xBF\xBD byte"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    auto r = Decode<std::string>(c.doc);
    ASSERT_TRUE(r.has_value()) << c.doc << ": " << r.error().message;
    EXPECT_EQ(*r, c.text) << c.doc;
  }
  for (const char* bad : {"\"a\nb\"", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"open", "\"\\"}) {
    auto r = Decode<std::string>(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::kSyntax) << bad;
  }
  // Each kind of byte that ends a plain run, at every position of the first
  // two 8-byte words of the text.
  const struct {
    std::string raw, text;
  } specials[] = {
      {R"(\n)", "\n"},          {R"(\")", "\""},          {R"(\u0041)", "A"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"}, {"\x7f", "\x7f"},
  };
  for (std::size_t k = 0; k <= 17; ++k) {
    for (const auto& sp : specials) {
      const std::string pad(k, 'x');
      auto r = Decode<std::string>("\"" + pad + sp.raw + "tail\"");
      ASSERT_TRUE(r.has_value()) << k << sp.raw << ": " << r.error().message;
      EXPECT_EQ(*r, pad + sp.text + "tail") << k << sp.raw;
    }
    auto bad = Decode<std::string>("\"" + std::string(k, 'x') + "\x01\"");
    ASSERT_FALSE(bad.has_value()) << k;
    EXPECT_EQ(bad.error().code, ErrorCode::kSyntax);
    EXPECT_EQ(bad.error().offset, k + 1);
    auto open = Decode<std::string>("\"" + std::string(k, 'x'));
    EXPECT_FALSE(open.has_value()) << k;
  }
  // Escaped keys match members after unescaping.
  auto d = Decode<demo::Inner>(R"({"te\u0078t":"x"})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->text, "x");
}

TEST(JsonReader, KindMismatchesFailTheDocument) {
  for (const char* bad : {R"({"name":1})", R"({"name":{}})", R"({"flag":"true"})", R"({"flag":0})", R"({"inner":[]})",
                          R"({"inner":"x"})", R"({"list":{}})", R"({"list":[1]})", R"({"map":[]})", R"({"at":123})",
                          R"({"ref":true})", R"([])", R"("doc")"}) {
    auto r = Decode<demo::Doc>(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::kWrongKind) << bad << ": " << r.error().message;
  }
}

TEST(JsonReader, DocumentShapeErrors) {
  const struct {
    std::string doc;
    ErrorCode code;
  } cases[] = {
      {"", ErrorCode::kSyntax},
      {"   ", ErrorCode::kSyntax},
      {"{", ErrorCode::kSyntax},
      {R"({"n":1,})", ErrorCode::kSyntax},
      {R"({"n" 1})", ErrorCode::kSyntax},
      {R"({n:1})", ErrorCode::kSyntax},
      {R"({"n":1}{})", ErrorCode::kTrailingData},
      {R"({"n":1} x)", ErrorCode::kTrailingData},
      {R"({"x":[1 2]})", ErrorCode::kSyntax},
      {R"({"x":nul})", ErrorCode::kSyntax},
      {R"({"x":tru})", ErrorCode::kSyntax},
      {R"({"n":nulll})", ErrorCode::kSyntax},
      {R"({"x":[1,]})", ErrorCode::kSyntax},
      {R"({"x":{"a":1,}})", ErrorCode::kSyntax},
      {R"({"x":'a'})", ErrorCode::kSyntax},
  };
  for (const auto& c : cases) {
    auto r = Decode<demo::Inner>(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().code, c.code) << c.doc << ": " << r.error().message;
  }
  EXPECT_TRUE(Decode<demo::Inner>(" \t\r\n{\"n\":1} \n\t ").has_value());
}

TEST(JsonReader, StreamReaderTakesTheFirstValueAndIgnoresTheRest) {
  auto r = DecodeFirst<demo::Inner>(R"( {"n":3}{"n":4} garbage ")");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->n, 3);
  EXPECT_FALSE(DecodeFirst<demo::Inner>(R"({"n":3)").has_value());
  EXPECT_FALSE(DecodeFirst<demo::Inner>("").has_value());
}

TEST(JsonReader, NestingDeeperThanTheLimitFails) {
  auto nested = [](int depth) { return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; };
  // The record itself is the first level.
  EXPECT_TRUE(Decode<demo::Inner>(nested(10000)).has_value());
  auto r = Decode<demo::Inner>(nested(10001));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::kTooDeep);

  auto values = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  {
    // The deepest value allowed is read, copied, written and freed without
    // running out of call stack.
    auto deepest = Decode<Value>(values(10000));
    ASSERT_TRUE(deepest.has_value());
    const Value copy = *deepest;
    EXPECT_EQ(Enc(copy), values(10000));
    std::string objects = std::string(9998, '[') + R"({"k":1,"k":[]})" + std::string(9998, ']');
    auto mixed = Decode<Value>(objects);
    ASSERT_TRUE(mixed.has_value()) << mixed.error().message;
    EXPECT_EQ(Enc(*mixed), std::string(9998, '[') + R"({"k":[]})" + std::string(9998, ']'));
  }
  auto deep = Decode<Value>(values(10001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().code, ErrorCode::kTooDeep);
  // Objects count as well as lists; a long flat list does not nest.
  std::string objects;
  for (int i = 0; i < 10001; ++i) objects += R"({"a":)";
  objects += "1" + std::string(10001, '}');
  auto deepObjects = Decode<demo::Inner>(objects);
  ASSERT_FALSE(deepObjects.has_value());
  EXPECT_EQ(deepObjects.error().code, ErrorCode::kTooDeep);
  std::string flat = "[";
  for (int i = 0; i < 20000; ++i) flat += "[],";
  flat += "[]]";
  EXPECT_TRUE(Decode<Value>(flat).has_value());
}

TEST(JsonValue, KeepsAnyValueWithNumbersAsDoubles) {
  auto v =
      Decode<Value>(R"({"z":[1,1.0,1e2,-0.5,123456789012345678901234567890],"a":{"k":null,"b":true},"s":"\u003c"})");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(Enc(*v), R"({"a":{"b":true,"k":null},"s":"\u003c","z":[1,1,100,-0.5,1.2345678901234568e+29]})");
  EXPECT_FALSE(Decode<Value>("1e999").has_value());
  EXPECT_FALSE(Decode<Value>("[1,").has_value());
}

}  // namespace
namespace demo {
// A record far larger than its smallest JSON form, "{}".
struct Wide {
  std::string a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p;
};
constexpr auto DescribeJson(Tag<Wide>) { return Record(Member(&Wide::a, "a"), Member(&Wide::p, "p")); }
}  // namespace demo
namespace {
using apm::json::Status;
using demo::Wide;

// n copies of `element` between `open` and `close`; `element` may hold a
// "#" for the element's number.
std::string Repeated(std::string_view open, std::string_view element, std::string_view close, int n) {
  std::string out(open);
  const std::size_t hash = element.find('#');
  for (int i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    if (hash == std::string_view::npos) {
      out += element;
    } else {
      out.append(element.substr(0, hash)).append(std::to_string(i)).append(element.substr(hash + 1));
    }
  }
  return out.append(close);
}

template <class T>
Status DecodeWithin(std::string_view text, std::size_t budget) {
  T out{};
  return apm::json::DecodeInto(text, out, budget);
}

Status ReadIntegerListWithin(std::string_view text, std::size_t budget) {
  apm::json::Reader r(text, budget);
  std::vector<std::int64_t> v;
  if (!r.ReadIntegerList(v)) return std::unexpected(r.error());
  return {};
}

// Every kind of member that allocates, given a document that asks for at
// least 16 times the budget of 1 MiB: reading stops at the budget, with its
// own error. The memory really held stays within the budget, except while a
// list moves to storage twice as large: then the old storage, at most half
// the budget, is held too.
TEST(JsonReader, MemoryBudgetStopsDocumentsThatAllocateFarMoreThanTheirSize) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  constexpr int kRecords = 16 * kBudget / sizeof(Wide);
  const std::string records = Repeated("[", "{}", "]", kRecords);
  const std::string keyed = Repeated("{", R"("#":{})", "}", kRecords);
  const std::string texts = Repeated("[", R"("a text long enough to need memory of its own #")", "]", 200000);
  const std::string zeros = Repeated("[", "0", "]", 2 * kBudget);
  const std::string spacedZeros = Repeated("[", " 0", "]", 2 * kBudget);
  const struct Case {
    const char* name;
    const std::string& text;
    Status (*decode)(std::string_view, std::size_t);
  } cases[] = {
      {"list of records", records, &DecodeWithin<std::vector<Wide>>},
      {"optional list of optional records", records, &DecodeWithin<std::optional<std::vector<std::optional<Wide>>>>},
      {"list of unique references", records, &DecodeWithin<std::vector<std::unique_ptr<Wide>>>},
      {"list of shared references", records, &DecodeWithin<std::vector<std::shared_ptr<Wide>>>},
      {"map of records", keyed, &DecodeWithin<std::map<std::string, Wide>>},
      {"integer-keyed hash map of records", keyed, &DecodeWithin<std::unordered_map<std::int64_t, Wide>>},
      {"list of texts", texts, &DecodeWithin<std::vector<std::string>>},
      {"free-typed lists", Repeated("[", "[]", "]", kRecords), &DecodeWithin<Value>},
      {"free-typed objects", Repeated("{", R"("#":{})", "}", kRecords), &DecodeWithin<Value>},
      {"free-typed texts", texts, &DecodeWithin<Value>},
      {"integer list, compact", zeros, &ReadIntegerListWithin},
      {"integer list, with blanks", spacedZeros, &ReadIntegerListWithin},
  };
  for (const Case& c : cases) {
    heap::live = heap::peak = 0;
    heap::counting = true;
    const Status s = c.decode(c.text, kBudget);
    heap::counting = false;
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().code, ErrorCode::kTooLarge) << c.name << ": " << s.error().message;
    EXPECT_NE(s.error().message.find("memory budget"), std::string::npos) << c.name;
    EXPECT_GT(s.error().offset, 0u) << c.name;
    EXPECT_LT(s.error().offset, c.text.size()) << c.name;
    EXPECT_LE(heap::peak, static_cast<std::int64_t>(kBudget + kBudget / 2 + 64 * 1024)) << c.name;
  }
}

// The default budget: 64 MiB unless the input is large, at most 1 GiB. A
// list of empty records that would take half a gigabyte stops at the floor.
TEST(JsonReader, DefaultMemoryBudgetBoundsAmplificationOfSmallInputs) {
  using apm::json::DefaultMemoryBudget;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const struct {
    std::size_t input;
    std::size_t budget;
  } sizes[] = {
      {0, 64 * kMiB},           {4 * kMiB, 64 * kMiB},     {10 * kMiB, 160 * kMiB},
      {64 * kMiB, 1024 * kMiB}, {256 * kMiB, 1024 * kMiB}, {SIZE_MAX, 1024 * kMiB},
  };
  for (const auto& s : sizes) EXPECT_EQ(DefaultMemoryBudget(s.input), s.budget) << s.input;

  const int n = static_cast<int>(512 * kMiB / sizeof(Wide));
  const std::string records = Repeated("[", "{}", "]", n);
  heap::live = heap::peak = 0;
  heap::counting = true;
  auto r = Decode<std::vector<Wide>>(records);
  heap::counting = false;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::kTooLarge);
  EXPECT_LE(heap::peak, static_cast<std::int64_t>(96 * kMiB + kMiB));
  // Half as many as the floor holds are read.
  auto fits = Decode<std::vector<Wide>>(Repeated("[", "{}", "]", static_cast<int>(32 * kMiB / sizeof(Wide))));
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(fits->size(), 32 * kMiB / sizeof(Wide));
}

TEST(JsonTime, ParsesAndWritesRfc3339WithItsOwnOffset) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-01T10:00:00.500+02:00", "2024-05-01T10:00:00.5+02:00"},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00-00:30", "2024-05-01T10:00:00-00:30"},
      {"2024-02-29T23:59:59.123456789123-11:59", "2024-02-29T23:59:59.123456789-11:59"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:30:00+01:00", "0000-01-01T00:30:00+01:00"},
      {"9999-12-31T23:59:59.999999999-23:59", "9999-12-31T23:59:59.999999999-23:59"},
      {"1969-12-31T23:59:59.1Z", "1969-12-31T23:59:59.1Z"},
  };
  for (const auto& c : cases) {
    auto t = apm::json::ParseTime(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    auto s = apm::json::FormatTime(*t);
    ASSERT_TRUE(s.has_value()) << c.in;
    EXPECT_EQ(*s, c.out);
  }
  auto t = apm::json::ParseTime("2024-05-01T10:00:00.5+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->unixSeconds, 1714550400);
  EXPECT_EQ(t->nanos, 500000000u);
  EXPECT_EQ(t->offsetMinutes, 120);
  EXPECT_TRUE(apm::json::ParseTime("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(Time{}.IsZero());

  for (const char* bad : {"",
                          "2024-05-01",
                          "2024-05-01T10:00:00",
                          "2024-05-01 10:00:00Z",
                          "2024-05-01t10:00:00Z",
                          "2024-05-01T10:00:00z",
                          "2024-13-01T10:00:00Z",
                          "2023-02-29T10:00:00Z",
                          "2024-04-31T10:00:00Z",
                          "2024-05-01T24:00:00Z",
                          "2024-05-01T10:60:00Z",
                          "2024-05-01T10:00:60Z",
                          "2024-05-01T10:00:00.Z",
                          "2024-05-01T10:00:00,5Z",
                          "2024-05-01T10:00:00+0200",
                          "2024-05-01T10:00:00+24:00",
                          "2024-05-01T10:00:00+02:60",
                          "2024-05-01T1:00:00Z",
                          "+2024-05-01T10:00:00Z",
                          "2024-05-01T10:00:00Z "}) {
    EXPECT_FALSE(apm::json::ParseTime(bad).has_value()) << bad;
  }
  // A time that lands outside years 0..9999 cannot be written.
  Time far{Time::kZeroUnixSeconds - 400LL * 366 * 86400, 0, 0};
  EXPECT_FALSE(Encode(far).has_value());
  auto badTime = Decode<Time>("\"x\"");
  ASSERT_FALSE(badTime.has_value());
  EXPECT_EQ(badTime.error().code, ErrorCode::kBadTime);
}

// Skimming a value checks it exactly as reading it does: for every kind of
// member, valid or not, it stops at the same byte with the same error, and
// charges the budget the same, also when the budget runs out part way.
TEST(JsonReader, SkimmingChecksAndChargesAsReading) {
  using apm::json::Codec;
  using apm::json::Reader;
  using apm::json::detail::Skim;
  const auto compare = [](auto tag, std::string_view text) {
    using T = typename decltype(tag)::type;
    const auto run = [&](std::size_t budget, bool skim) {
      Reader r(text, budget);
      T v{};
      const bool ok = skim ? Skim<T>::Read(r) : Codec<T>::Read(r, v);
      return std::tuple(ok, r.Offset(), r.BudgetLeft(), r.error().code, r.error().message, r.error().offset);
    };
    constexpr std::size_t kAmple = std::size_t{1} << 20;
    const auto read = run(kAmple, false);
    EXPECT_EQ(run(kAmple, true), read) << text;
    const std::size_t charged = kAmple - std::get<2>(read);
    if (std::get<0>(read) && charged > 0) {
      const auto tight = run(charged - 1, false);
      EXPECT_FALSE(std::get<0>(tight)) << text;
      EXPECT_EQ(std::get<3>(tight), ErrorCode::kTooLarge) << text;
      EXPECT_EQ(run(charged - 1, true), tight) << text;
    }
  };
  const std::string docs[] = {
      R"({"name":"a text that needs memory of its own","Name":"b","flag":true,"inner":{"text":"t","n":3},)"
      R"("ref":{"text":"\u00e9\ud83d\ude00 and \ud800 alone","n":-4},"list":["x","a longer text, on the heap",null],)"
      R"("plain":[1,2,3,4,5],"map":{"k":"v","k2":"w"},"intMap":{"-3":"a","12":"b"},"uintMap":{"7":true},)"
      R"("at":"2024-05-01T10:00:00.5+02:00","any":{"a":[1,"b",null,{"c":false}]},"secret":1,"unknown":[{}]})",
      R"({"NAME":"folded","INNER":{"N":1},"list":null,"ref":null,"inner":null,"any":null})",
      R"(  { "name" : "blanks" , "list" : [ "a" , "b" ] , "ref" : { "text" : "x" } }  )",
      "{\"name\":\"bad \xFF byte\"}",
      R"({"name":"bad \q escape"})",
      // Texts that are not plain: measured, not copied, when skimmed.
      R"({"name":"t\t n\n q\" b\\ s\/ \b\f\r","list":["App\\Service\\Handler->run","\u0041\u00e9\u4e2d\ud83d\ude00"]})",
      "{\"name\":\"utf8 \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80, bad \xC3( \xE0\x80\x80 \xED\xA0\x80 "
      "\xF4\x90\x80\x80\"}",
      "{\"name\":\"control \x01 byte\"}",
      R"({"name":"bad \u12G4 hex"})",
      R"({"name":"\ud800\u0041 high, then no low"})",
      R"({"name":"\udc00 low alone \ud83d"})",
      R"({"name":"cut after \)",
      R"({"name":"cut \u12)",
      R"({"name":"never closed \n)",
      R"({"name":1})",
      R"({"inner":{"n":1.5}})",
      R"({"inner":{"n":99999999999999999999}})",
      R"({"list":["a",2]})",
      R"({"list":{"a":1}})",
      R"({"intMap":{"x":"a"}})",
      R"({"uintMap":{"-1":true}})",
      R"({"at":"yesterday"})",
      R"({"any":[1,2,}})",
      R"({"ref":{"text":"x","n":1})",
      R"({"name":"x",,"flag":true})",
      R"([1])",
      R"(nul)",
  };
  for (const std::string& doc : docs) compare(std::type_identity<demo::Doc>{}, doc);
  for (const char* doc : {R"([{"version":"1.2","text":"t","started":5,"last":true},null,{"n":2}])", R"([{"n":"x"}])",
                          R"([{},{},{},{},{}])", R"({})"})
    compare(std::type_identity<std::vector<demo::Mixed>>{}, doc);
  for (const char* doc : {R"({"name":"r","range":[1,2]})", R"({"range":[1]})"})
    compare(std::type_identity<demo::Range>{}, doc);
  for (const char* doc : {R"([{"text":"a"},null,{"n":1},{},{},{},{},{},{}])", R"(null)", R"([{"text":7}])", R"([[]])"})
    compare(std::type_identity<std::optional<std::vector<std::unique_ptr<demo::Inner>>>>{}, doc);
}

}  // namespace
