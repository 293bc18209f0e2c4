/*
 * Turns the multipart form of a monitoring submission into request sums per application and into a
 * JSON configuration answer, following Python's rules for truth, int() and dict keys on top of
 * simdjson's DOM. Totals sends named fields through ApplicationTotals, where Base64, gzip and JSON
 * are undone in turn, and keeps a failing field as an error text beside the sums of the others.
 * ConfigAnswer reads the metadata fields alone. Both share the decoder's one parser, and each
 * parse invalidates the elements of the one before, so whatever has to last is copied out first.
 * DecoderPool lends a decoder to one user at a time.
 */
#include "submission.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "py_json.h"

namespace backendload {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Python's truth of the value json.loads makes of e.
bool Truthy(element e) {
  // Zero, -0.0, false, null and empty strings, arrays and objects are false; "0" and [0] are true.
  switch (e.type()) {
    case element_type::ARRAY:
      return array(e).begin() != array(e).end();
    case element_type::OBJECT:
      return object(e).begin() != object(e).end();
    case element_type::INT64:
      return int64_t(e) != 0;
    case element_type::UINT64:
      return uint64_t(e) != 0;
    case element_type::DOUBLE:
      return double(e) != 0.0;
    case element_type::STRING:
      return !std::string_view(e).empty();
    case element_type::BOOL:
      return bool(e);
    case element_type::NULL_VALUE:
      return false;
  }
  return false;
}

// The member as the dict json.loads builds holds it: the last of its name.
std::optional<element> Member(object o, std::string_view key) {
  // The scan runs to the end instead of stopping at a match: {"a":1,"a":2} gives 2, where
  // simdjson's own lookup would return the first.
  std::optional<element> v;
  for (auto field : o)
    if (field.key == key) v = field.value;
  return v;
}

// A value that is not an object counts as having no members, so callers treat a wrong type and an
// absent key alike.
std::optional<element> Member(element e, std::string_view key) {
  if (e.type() != element_type::OBJECT) return std::nullopt;
  return Member(object(e), key);
}

// Python also strips the separators 0x1c to 0x1f, which C's isspace does not count as blanks.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// int(s) for a str: blanks around, a sign, decimal digits with single
// underscores between them.
std::optional<int64_t> ParseIntText(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Refusing an underscore at either end also keeps s[i + 1] below in range, because an underscore
  // met in the loop then has a character after it. " -1_000 " passes and becomes -1000; "_5" and
  // "1__0" do not.
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (s[i + 1] == '_') return std::nullopt;
      continue;
    }
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    digits += s[i];
  }
  int64_t v = 0;
  // Overflow is reported through ec, so digits beyond int64_t end as nullopt, just as malformed
  // text does.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return negative ? -v : v;
}

// int(x or 0) for a JSON value; the reason when Python would raise.
std::optional<std::string> PyInt(std::optional<element> e, int64_t& out) {
  // A returned string is the error and nullopt means success. Absent and falsy values stop here as
  // 0, so the switch sees truthy values alone, which is why BOOL can only be 1.
  out = 0;
  if (!e || !Truthy(*e)) return std::nullopt;
  switch (e->type()) {
    case element_type::BOOL:
      out = 1;
      return std::nullopt;
    case element_type::INT64:
      out = int64_t(*e);
      return std::nullopt;
    case element_type::UINT64: {
      const uint64_t u = uint64_t(*e);
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return "integer beyond 64 bits";
      out = static_cast<int64_t>(u);
      return std::nullopt;
    }
    case element_type::DOUBLE: {
      // Truncation goes toward zero as in Python, so -2.7 becomes -2. The bounds lie just inside
      // the int64_t range to keep the cast defined, and the negated test catches NaN too.
      const double d = std::trunc(double(*e));
      if (!(d > -9.2e18 && d < 9.2e18)) return "number beyond 64 bits";
      out = static_cast<int64_t>(d);
      return std::nullopt;
    }
    case element_type::STRING: {
      const std::string_view s(*e);
      auto v = ParseIntText(s);
      if (!v) return "invalid literal for int() with base 10: '" + std::string(s) + "'";
      out = *v;
      return std::nullopt;
    }
    case element_type::ARRAY:
      return "int() argument must be a string, a bytes-like object or a real number, not 'list'";
    default:
      return "int() argument must be a string, a bytes-like object or a real number, not 'dict'";
  }
}

// These names go into error texts worded like Python's, where both integer types of simdjson are
// simply int.
const char* PyTypeName(element e) {
  switch (e.type()) {
    case element_type::ARRAY:
      return "list";
    case element_type::OBJECT:
      return "dict";
    case element_type::INT64:
    case element_type::UINT64:
      return "int";
    case element_type::DOUBLE:
      return "float";
    case element_type::STRING:
      return "str";
    case element_type::BOOL:
      return "bool";
    default:
      return "NoneType";
  }
}

// A dict key as Python compares it (True, 1 and 1.0 are one key) and as
// json.dumps writes it.
struct PyKey {
  // The leading letter keeps types apart: the string "1" is s1 while the number 1 is n1.
  std::string identity;
  std::string text;
};

std::optional<PyKey> KeyOf(element e) {
  switch (e.type()) {
    case element_type::STRING: {
      const std::string_view s(e);
      return PyKey{"s" + std::string(s), std::string(s)};
    }
    case element_type::BOOL:
      return PyKey{bool(e) ? "n1" : "n0", bool(e) ? "true" : "false"};
    case element_type::INT64:
      return PyKey{"n" + std::to_string(int64_t(e)), std::to_string(int64_t(e))};
    case element_type::UINT64:
      return PyKey{"n" + std::to_string(uint64_t(e)), std::to_string(uint64_t(e))};
    case element_type::DOUBLE: {
      const double d = double(e);
      const std::string text = PyFloatRepr(d);
      // A whole double takes the identity of the equal integer, so 1.0, 1 and true all become n1,
      // but it keeps its own text for output. The bound keeps the cast to int64_t defined.
      if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return PyKey{"n" + std::to_string(int64_t(d)), text};
      return PyKey{"f" + text, text};
    }
    case element_type::NULL_VALUE:
      return PyKey{"z", "null"};
    default:
      return std::nullopt;  // lists and dicts cannot be keys
  }
}

// One string per code point, as iterating a str gives.
std::vector<PyKey> Characters(std::string_view s) {
  std::vector<PyKey> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    // The lead byte gives the length of the UTF-8 sequence: 0xC3 starts two bytes, 0xE2 three,
    // 0xF0 four. Continuation bytes are skipped with their lead, relying on simdjson having
    // validated the text.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    std::string ch(s.substr(i, n));
    out.push_back(PyKey{"s" + ch, ch});
    i += n;
  }
  return out;
}

// Keys in first-seen order without repeats, as a dict built from them keeps them.
std::vector<const PyKey*> Distinct(const std::vector<PyKey>& keys) {
  // The result points into keys, which must outlive it unchanged. The first spelling wins: [1,
  // true] leaves one key, written 1.
  std::vector<const PyKey*> out;
  std::unordered_set<std::string_view> seen;
  for (const PyKey& k : keys)
    if (seen.insert(k.identity).second) out.push_back(&k);
  return out;
}

}  // namespace

std::optional<std::string> Decoder::ApplicationTotals(const std::string& name, std::string_view raw, AppTotals& out) {
  if (auto err = DecodeBase64Strict(raw, gz_)) return err;
  if (auto err = gunzip_.Decompress(gz_, simdjson::SIMDJSON_PADDING)) return err;
  element doc;
  // With false, simdjson parses in place and may read SIMDJSON_PADDING bytes past the end; that is
  // why Decompress was given this amount.
  if (auto err = parser_.parse(gunzip_.Data(), gunzip_.Size(), false).get(doc))
    return std::string("not JSON: ") + simdjson::error_message(err);
  auto aggregate = Member(doc, name);
  if (!aggregate || aggregate->type() != element_type::OBJECT) return "no aggregate for " + name;
  auto services = Member(*aggregate, "services");
  // Missing, null or empty services are no error: out stays as the caller set it.
  if (!services || !Truthy(*services)) return std::nullopt;
  if (services->type() != element_type::OBJECT)
    return std::string("'") + PyTypeName(*services) + "' object has no attribute 'values'";
  // Services of one name count once, with their last value.
  std::vector<std::pair<std::string_view, element>> members;
  for (auto field : object(*services)) members.emplace_back(field.key, field.value);
  std::unordered_set<std::string_view> later;
  AppTotals sum;
  // Going backwards, the first sight of a name is its last value: of a:1, b:2, a:3 the sum takes 3
  // and 2. A replaced duplicate is not converted at all, so a bad number in it raises no error. A
  // single service needs no set.
  for (size_t i = members.size(); i-- > 0;) {
    if (members.size() > 1 && !later.insert(members[i].first).second) continue;
    element service = members[i].second;
    if (service.type() != element_type::OBJECT) continue;
    int64_t requests = 0, rtx = 0;
    if (auto err = PyInt(Member(service, "requests"), requests)) return err;
    if (auto err = PyInt(Member(service, "rtx"), rtx)) return err;
    sum.requests += requests;
    sum.rtx += rtx;
  }
  // Written only after every counted service has converted, so a field that fails halfway adds
  // nothing.
  out = sum;
  return std::nullopt;
}

SubmissionTotals Decoder::Totals(const std::vector<FormField>& form) {
  SubmissionTotals t;
  bool envRead = false;
  std::unordered_map<std::string_view, size_t> index;
  for (const FormField& f : form) {
    if (f.name == "metadata") {
      if (!envRead) {
        // Set before parsing, so the first metadata field decides even when it is malformed or has
        // no env; later ones are not consulted.
        envRead = true;
        element meta;
        if (!parser_.parse(f.value.data(), f.value.size()).get(meta)) {
          auto env = Member(meta, "env");
          if (env && env->type() == element_type::STRING) t.env = std::string(std::string_view(*env));
        }
      }
      continue;
    }
    if (!f.name) continue;
    AppTotals a;
    if (auto err = ApplicationTotals(*f.name, f.value, a)) {
      t.errors.push_back(*f.name + ": " + *err);
      continue;
    }
    // The index maps a field name to its place in t.apps, and its keys view the names inside form.
    // A repeated field adds to the first entry: 3 and then 4 requests give 7.
    auto [it, fresh] = index.try_emplace(*f.name, t.apps.size());
    if (fresh) {
      t.apps.emplace_back(*f.name, a);
    } else {
      t.apps[it->second].second.requests += a.requests;
      t.apps[it->second].second.rtx += a.rtx;
    }
  }
  return t;
}

std::optional<std::string> Decoder::ConfigAnswer(const std::vector<FormField>* form) {
  std::vector<PyKey> servers, apps;
  bool serversFail = false, appsFail = false;
  // A null form is read as one without fields, which leads to an answer naming no servers.
  for (const FormField& f : form ? *form : std::vector<FormField>{}) {
    if (f.name != "metadata") continue;
    element meta;
    // This parse invalidates the elements of the previous metadata field, which is why servers and
    // apps hold copies of their texts.
    if (parser_.parse(f.value.data(), f.value.size()).get(meta) || meta.type() != element_type::OBJECT) continue;
    if (auto server = Member(meta, "server"); server && Truthy(*server)) {
      if (auto k = KeyOf(*server))
        servers.push_back(std::move(*k));
      else
        serversFail = true;
    }
    if (auto upstream = Member(meta, "upstream_servers"); upstream && Truthy(*upstream)) {
      if (upstream->type() != element_type::OBJECT) return std::nullopt;
      for (auto field : object(*upstream))
        servers.push_back(PyKey{"s" + std::string(field.key), std::string(field.key)});
    }
    // Servers add up over all metadata fields, but applications start afresh with each metadata
    // object, so the last one decides them, including whether they failed.
    apps.clear();
    appsFail = false;
    std::optional<element> list = Member(meta, "upstream_apps");
    // Like Python's "or": an empty upstream_apps falls back to apps.
    if (!list || !Truthy(*list)) list = Member(meta, "apps");
    if (!list || !Truthy(*list)) continue;
    switch (list->type()) {
      case element_type::ARRAY:
        for (element a : array(*list)) {
          if (auto k = KeyOf(a))
            apps.push_back(std::move(*k));
          else
            appsFail = true;
        }
        break;
      case element_type::OBJECT:
        for (auto field : object(*list)) apps.push_back(PyKey{"s" + std::string(field.key), std::string(field.key)});
        break;
      case element_type::STRING:
        // Iterating a Python str yields characters, so "ab" names two applications, a and b.
        apps = Characters(std::string_view(*list));
        break;
      default:
        appsFail = true;  // a number is not iterable
    }
  }
  // Unusable applications matter only when a server's record would have to list them; without
  // servers the answer is still an empty object.
  if (serversFail || (appsFail && !servers.empty())) return std::nullopt;
  std::string config;
  {
    PyJsonWriter w(config);
    w.BeginObject();
    for (const PyKey* a : Distinct(apps)) {
      w.Key(a->text);
      w.Raw(R"({"disabled": false, "errors": true, "realtime": false, "num_keep_traces": 10, "traces_batch": 50})");
    }
    w.EndObject();
  }
  // Every server gets this same record, so it is built once.
  const std::string record = R"({"ok": true, "rev": 1, "rateLimit": 0, "config": )" + config +
                             R"(, "disabled": false, "lowest_maintained_php_version": "8.1", "submit_interval": 60})";
  std::string out;
  PyJsonWriter w(out);
  w.BeginObject();
  for (const PyKey* s : Distinct(servers)) {
    w.Key(s->text);
    w.Raw(record);
  }
  w.EndObject();
  return out;
}

DecoderPool::Lease DecoderPool::Take() {
  std::unique_ptr<Decoder> d;
  {
    // The lock covers the free list alone; a new decoder is made outside it, so a slow allocation
    // holds up no other request.
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      d = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!d) d = std::make_unique<Decoder>();
  // A Lease can be neither copied nor moved, so this return builds it directly in the caller's
  // variable.
  return Lease(*this, std::move(d));
}

// Reached from the Lease destructor, so the pool has to outlive its leases. The list is not
// trimmed here.
void DecoderPool::Give(std::unique_ptr<Decoder> d) {
  std::lock_guard lock(mu_);
  free_.push_back(std::move(d));
}

}  // namespace backendload
