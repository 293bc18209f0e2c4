// The codec of each member type, and the skimming of those that can be checked
// without being made.

#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apm/json/error.h"
#include "apm/json/reader.h"
#include "apm/json/record.h"
#include "apm/json/time.h"
#include "apm/json/value.h"
#include "apm/json/writer.h"

namespace apm::json {

namespace detail {
template <class T>
inline constexpr bool kIsCollection = false;
}  // namespace detail

template <>
struct Codec<bool> {
  static bool Read(Reader& r, bool& v) { return r.TryNull() || r.ReadBool(v); }
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static bool IsEmpty(bool v) { return !v; }
};

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool>)
struct Codec<I> {
  static bool Read(Reader& r, I& v) { return r.TryNull() || r.ReadInteger(v); }
  static void Write(Writer& w, I v) { w.Integer(v); }
  static bool IsEmpty(I v) { return v == 0; }
};

template <class E>
  requires std::is_enum_v<E>
struct Codec<E> {
  using U = std::underlying_type_t<E>;
  static bool Read(Reader& r, E& v) {
    U u = static_cast<U>(v);
    if (!Codec<U>::Read(r, u)) return false;
    v = static_cast<E>(u);
    return true;
  }
  static void Write(Writer& w, E v) { w.Integer(static_cast<U>(v)); }
  static bool IsEmpty(E v) { return static_cast<U>(v) == 0; }
};

template <>
struct Codec<double> {
  static bool Read(Reader& r, double& v) { return r.TryNull() || r.ReadDouble(v); }
  static void Write(Writer& w, double v) { w.Double(v); }
  static bool IsEmpty(double v) { return v == 0; }
};

template <>
struct Codec<float> {
  static bool Read(Reader& r, float& v);
  static void Write(Writer& w, float v) { w.Float(v); }
  static bool IsEmpty(float v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  // A text is charged once read: it holds at most three bytes per input byte
  // (an invalid byte becomes U+FFFD), so the input bounds it until then.
  static bool Read(Reader& r, std::string& v) { return r.TryNull() || (r.ReadString(v) && r.Charge(v.size())); }
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<Time> {
  static bool Read(Reader& r, Time& v);
  static void Write(Writer& w, const Time& v) { w.WriteTime(v); }
  static bool IsEmpty(const Time&) { return false; }  // times are never left out
};

template <>
struct Codec<Value> {
  static bool Read(Reader& r, Value& v) { return r.ReadValue(v); }
  static void Write(Writer& w, const Value& v) { w.WriteValue(v); }
  static bool IsEmpty(const Value& v) { return v.IsNull(); }
};

template <Described T>
struct Codec<T> {
  static bool Read(Reader& r, T& v) {
    if (r.TryNull()) return true;
    if (r.Peek() != '{') return r.WrongKind("object");
    v = T{};  // a repeated key: the later object replaces the earlier one
    return detail::ReadMembers(r, v);
  }
  static void Write(Writer& w, const T& v) {
    w.Char('{');
    bool first = true;
    detail::WriteMembers(w, v, first);
    w.Char('}');
  }
  static bool IsEmpty(const T&) { return false; }  // records are never left out
};

namespace detail {
// Reads into a freshly made element, so records skip the reset that a repeated
// key needs.
template <class E>
bool ReadFresh(Reader& r, E& v) {
  if constexpr (Described<E>) {
    if (r.TryNull()) return true;
    if (r.Peek() != '{') return r.WrongKind("object");
    return ReadMembers(r, v);
  } else {
    return Codec<E>::Read(r, v);
  }
}
}  // namespace detail

// References. Reading a non-null value always starts from a fresh target.
template <class E>
struct Codec<std::optional<E>> {
  static bool Read(Reader& r, std::optional<E>& v) {
    if (r.TryNull()) {
      v.reset();
      return true;
    }
    v.emplace();
    return detail::ReadFresh(r, *v);
  }
  static void Write(Writer& w, const std::optional<E>& v) {
    if (v)
      Codec<E>::Write(w, *v);
    else
      w.Null();
  }
  static bool IsEmpty(const std::optional<E>& v) {
    if constexpr (detail::kIsCollection<E>)
      return !v || v->empty();
    else
      return !v;
  }
};

template <class E>
struct Codec<std::unique_ptr<E>> {
  static bool Read(Reader& r, std::unique_ptr<E>& v) {
    if (r.TryNull()) {
      v.reset();
      return true;
    }
    if (!r.Charge(sizeof(E))) return false;
    v = std::make_unique<E>();
    return detail::ReadFresh(r, *v);
  }
  static void Write(Writer& w, const std::unique_ptr<E>& v) {
    if (v)
      Codec<E>::Write(w, *v);
    else
      w.Null();
  }
  static bool IsEmpty(const std::unique_ptr<E>& v) { return !v; }
};

template <class E>
struct Codec<std::shared_ptr<E>> {
  static bool Read(Reader& r, std::shared_ptr<E>& v) {
    if (r.TryNull()) {
      v.reset();
      return true;
    }
    // make_shared puts a control block of two counts and a vtable pointer before E.
    if (!r.Charge(sizeof(E) + 2 * sizeof(void*))) return false;
    v = std::make_shared<E>();
    return detail::ReadFresh(r, *v);
  }
  static void Write(Writer& w, const std::shared_ptr<E>& v) {
    if (v)
      Codec<E>::Write(w, *v);
    else
      w.Null();
  }
  static bool IsEmpty(const std::shared_ptr<E>& v) { return !v; }
};

namespace detail {
template <class E, class A>
inline constexpr bool kIsCollection<std::vector<E, A>> = true;
template <class K, class V, class C, class A>
inline constexpr bool kIsCollection<std::map<K, V, C, A>> = true;
template <class K, class V, class H, class Q, class A>
inline constexpr bool kIsCollection<std::unordered_map<K, V, H, Q, A>> = true;

template <class Seq>
void WriteList(Writer& w, const Seq& s) {
  using E = std::remove_cvref_t<decltype(*std::begin(s))>;
  w.Char('[');
  bool first = true;
  for (const auto& e : s) {
    if (!first) w.Char(',');
    first = false;
    Codec<E>::Write(w, e);
  }
  w.Char(']');
}
}  // namespace detail

template <class E, class A>
struct Codec<std::vector<E, A>> {
  using V = std::vector<E, A>;
  static bool Read(Reader& r, V& v) {
    v.clear();
    if (r.TryNull()) return true;
    if (r.Peek() != '[') return r.WrongKind("list");
    return r.ReadArray([&] {
      if (!r.Room(v)) return false;
      v.emplace_back();
      return detail::ReadFresh(r, v.back());
    });
  }
  static void Write(Writer& w, const V& v) { detail::WriteList(w, v); }
  static bool IsEmpty(const V& v) { return v.empty(); }
};

// Write-only: a slice of a list (for example a batch of a longer list).
template <class E, std::size_t N>
struct Codec<std::span<E, N>> {
  static void Write(Writer& w, std::span<E, N> v) { detail::WriteList(w, v); }
  static bool IsEmpty(std::span<E, N> v) { return v.empty(); }
};

// Map keys: texts as they are; integers as decimal texts (an optional sign for
// signed keys, as strconv-style parsers accept).
template <class K>
struct MapKey;

template <>
struct MapKey<std::string> {
  static bool Parse(Reader&, std::string_view text, std::string& k) {
    k.assign(text);
    return true;
  }
  static std::string_view Text(const std::string& k, std::string&) { return k; }
};

bool ParseIntegerKey(std::string_view text, bool allowSign, bool& negative, std::uint64_t& magnitude);

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool>)
struct MapKey<I> {
  static bool Parse(Reader& r, std::string_view text, I& k) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!ParseIntegerKey(text, std::is_signed_v<I>, negative, magnitude))
      return r.Fail(ErrorCode::kBadMapKey,
                    "map key is not a decimal integer: \"" + std::string(text.substr(0, 64)) + "\"");
    if constexpr (std::is_unsigned_v<I>) {
      if (negative && magnitude != 0) return r.Fail(ErrorCode::kBadMapKey, "map key out of range");
      if (magnitude > std::numeric_limits<I>::max()) return r.Fail(ErrorCode::kBadMapKey, "map key out of range");
      k = static_cast<I>(magnitude);
    } else {
      using U = std::make_unsigned_t<I>;
      const auto limit = static_cast<std::uint64_t>(static_cast<U>(std::numeric_limits<I>::max()));
      if (magnitude > limit + (negative ? 1 : 0)) return r.Fail(ErrorCode::kBadMapKey, "map key out of range");
      k = negative
              ? (magnitude == limit + 1 ? std::numeric_limits<I>::min() : static_cast<I>(-static_cast<I>(magnitude)))
              : static_cast<I>(magnitude);
    }
    return true;
  }
  static std::string_view Text(I k, std::string& scratch) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, k);
    scratch.assign(buf, res.ptr);
    return scratch;
  }
};

namespace detail {
// What one map entry costs beside its key's text: the key and value, and the
// node's links (a tree node's colour and three pointers; a hash node's link,
// cached hash and bucket slot).
template <class M>
inline constexpr std::size_t kMapEntryBytes = sizeof(typename M::value_type) + 4 * sizeof(void*);

template <class M>
bool ReadMap(Reader& r, M& m) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  m.clear();
  if (r.TryNull()) return true;
  if (r.Peek() != '{') return r.WrongKind("object");
  return r.ReadObject([&](std::string_view keyText) {
    // Charged per entry read: a repeated key's entry too, though it replaces
    // one.
    if (!r.Charge(kMapEntryBytes<M> + (std::is_same_v<K, std::string> ? keyText.size() : 0))) return false;
    K key{};
    if (!MapKey<K>::Parse(r, keyText, key)) return false;
    V value{};
    if (!ReadFresh(r, value)) return false;
    if constexpr (requires { m.rbegin(); }) {
      // Writers sort their keys, so a key usually belongs at the end: the
      // hint costs one comparison with the last key, and a key that is there
      // already (a repeated one) keeps its place and takes the later value.
      const std::size_t before = m.size();
      const auto at = m.try_emplace(m.end(), std::move(key), std::move(value));
      if (m.size() == before) at->second = std::move(value);
      return true;
    }
    m.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
}

template <class M>
void WriteMap(Writer& w, const M& m) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  w.Char('{');
  constexpr bool kSorted = std::is_same_v<M, std::map<std::string, V>>;
  if constexpr (kSorted) {
    // std::string compares as unsigned bytes: already the written order.
    bool first = true;
    for (const auto& [k, v] : m) {
      w.Key(k, first);
      first = false;
      Codec<V>::Write(w, v);
    }
  } else {
    std::vector<std::pair<std::string, const V*>> entries;
    entries.reserve(m.size());
    std::string scratch;
    for (const auto& [k, v] : m) entries.emplace_back(std::string(MapKey<K>::Text(k, scratch)), &v);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool first = true;
    for (const auto& [k, v] : entries) {
      w.Key(k, first);
      first = false;
      Codec<V>::Write(w, *v);
    }
  }
  w.Char('}');
}
}  // namespace detail

template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> {
  using M = std::map<K, V, C, A>;
  static bool Read(Reader& r, M& m) { return detail::ReadMap(r, m); }
  static void Write(Writer& w, const M& m) { detail::WriteMap(w, m); }
  static bool IsEmpty(const M& m) { return m.empty(); }
};

template <class K, class V, class H, class Q, class A>
struct Codec<std::unordered_map<K, V, H, Q, A>> {
  using M = std::unordered_map<K, V, H, Q, A>;
  static bool Read(Reader& r, M& m) { return detail::ReadMap(r, m); }
  static void Write(Writer& w, const M& m) { detail::WriteMap(w, m); }
  static bool IsEmpty(const M& m) { return m.empty(); }
};

// ---------------------------------------------------------------------------
// Skimming of the types that can be checked without being made.

namespace detail {

template <>
struct Skim<std::string> {
  static bool Read(Reader& r) {
    if (r.TryNull()) return true;
    std::size_t size = 0;
    return (r.TryPlainString(size) || r.MeasureString(size)) && r.Charge(size);
  }
};

template <Described T>
struct Skim<T> {
  static bool Read(Reader& r) {
    if (r.TryNull()) return true;
    if (r.Peek() != '{') return r.WrongKind("object");
    return SkimMembers<T>(r);
  }
};

template <class E>
struct Skim<std::optional<E>> {
  static bool Read(Reader& r) { return r.TryNull() || Skim<E>::Read(r); }
};

template <class E>
struct Skim<std::unique_ptr<E>> {
  static bool Read(Reader& r) { return r.TryNull() || (r.Charge(sizeof(E)) && Skim<E>::Read(r)); }
};

template <class E, class A>
struct Skim<std::vector<E, A>> {
  static bool Read(Reader& r) {
    if (r.TryNull()) return true;
    if (r.Peek() != '[') return r.WrongKind("list");
    // The growth a vector would go through, charged as Reader::Room does.
    std::size_t size = 0, capacity = 0;
    return r.ReadArray([&] {
      if (size == capacity) {
        const std::size_t next = capacity == 0 ? 1 : 2 * capacity;
        if (!r.Charge((next - capacity) * sizeof(E))) return false;
        capacity = next;
      }
      ++size;
      return Skim<E>::Read(r);
    });
  }
};

}  // namespace detail

}  // namespace apm::json
