// Record descriptions (Tag, Member, Record) and the per-record tables they
// drive: reading, skimming and writing a record's members.

#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "apm/json/reader.h"
#include "apm/json/writer.h"

namespace apm::json {

template <class T>
struct Tag {};

enum MemberFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1,       // left out when false, zero, "", absent, or an empty list or map
  kNotTransmitted = 2,  // never read and never written
};

template <class V, class Enable = void>
struct Codec;

template <class T>
concept Described = requires { DescribeJson(Tag<T>{}); };

struct NoCodec {};

template <class T, class V, class C, bool IsEmbedded>
struct MemberDesc {
  using Record = T;
  using Type = V;
  using CodecType = C;
  static constexpr bool kEmbedded = IsEmbedded;
  V T::*ptr;
  std::string_view key;
  unsigned flags;
};

template <class C = void, class T, class V>
constexpr auto Member(V T::*ptr, std::string_view key, unsigned flags = kNoFlags) {
  using Cd = std::conditional_t<std::is_void_v<C>, Codec<V>, C>;
  return MemberDesc<T, V, Cd, false>{ptr, key, flags};
}

// A member whose codec gets the whole record, for a key whose reading fills
// more than one field: C::Read(Reader&, T&), C::Write(Writer&, const T&) and
// C::IsEmpty(const T&).
template <class T, class C>
struct RecordMemberDesc {
  using Record = T;
  using CodecType = C;
  static constexpr bool kEmbedded = false;
  static constexpr bool kWholeRecord = true;
  std::string_view key;
  unsigned flags;
};

template <class C, class T>
constexpr auto RecordMember(std::string_view key, unsigned flags = kNoFlags) {
  return RecordMemberDesc<T, C>{key, flags};
}

// A member that stays in memory only.
template <class T, class V>
constexpr auto NotTransmitted(V T::*ptr) {
  return MemberDesc<T, V, NoCodec, false>{ptr, {}, kNotTransmitted};
}

// A described record whose members are read and written as the outer record's own.
template <class T, class V>
constexpr auto Embedded(V T::*ptr) {
  return MemberDesc<T, V, NoCodec, true>{ptr, {}, kNoFlags};
}

template <class... M>
constexpr auto Record(M... members) {
  return std::tuple<M...>{members...};
}

namespace detail {

template <class T>
struct Desc {
  static constexpr auto value = DescribeJson(Tag<T>{});
  static constexpr std::size_t size = std::tuple_size_v<std::remove_cvref_t<decltype(value)>>;
};

// One readable key of a record, embedded records flattened. `path` leads from
// the outer record to the record that holds the member.
struct ReadEntry {
  Reader::KeyPattern pattern;  // the key, and its form for guessing
  bool (*read)(Reader&, void*);
  std::array<void* (*)(void*), 4> path{};
  std::uint8_t depth = 0;
};

// Finds the entry for a key: exact first (trying `hint` first, since members
// usually arrive in declared order), else by simple case folding.
const ReadEntry* FindEntry(std::span<const ReadEntry> table, std::string_view key, std::size_t& hint);
// Whether two keys are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
[[noreturn]] void EmbeddingTooDeep();
[[noreturn]] void KeyNeedsEscaping();

template <class T, std::size_t I>
bool ReadMemberAt(Reader& r, void* rec) {
  constexpr const auto& m = std::get<I>(Desc<T>::value);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (requires { M::kWholeRecord; }) {
    return M::CodecType::Read(r, *static_cast<T*>(rec));
  } else {
    return M::CodecType::Read(r, static_cast<T*>(rec)->*(m.ptr));
  }
}

template <class T, std::size_t I>
void* ProjectAt(void* rec) {
  constexpr const auto& m = std::get<I>(Desc<T>::value);
  return &(static_cast<T*>(rec)->*(m.ptr));
}

template <class T>
const std::vector<ReadEntry>& ReadTable();

template <class T, std::size_t I>
void AddEntries(std::vector<ReadEntry>& table) {
  constexpr const auto& m = std::get<I>(Desc<T>::value);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (M::kEmbedded) {
    for (ReadEntry e : ReadTable<typename M::Type>()) {
      if (e.depth + 1u > e.path.size()) EmbeddingTooDeep();
      std::move_backward(e.path.begin(), e.path.begin() + e.depth, e.path.begin() + e.depth + 1);
      e.path[0] = &ProjectAt<T, I>;
      ++e.depth;
      table.push_back(e);
    }
  } else if constexpr (!std::is_same_v<typename M::CodecType, NoCodec>) {
    if (m.flags & kNotTransmitted) return;
    // Keys are matched against the raw input when guessed, so they must read
    // the same escaped and unescaped.
    for (char c : m.key)
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) KeyNeedsEscaping();
    table.push_back(ReadEntry{Reader::KeyPattern::Of(m.key), &ReadMemberAt<T, I>});
  }
}

template <class T>
const std::vector<ReadEntry>& ReadTable() {
  static const std::vector<ReadEntry> table = [] {
    std::vector<ReadEntry> t;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (AddEntries<T, I>(t), ...);
    }(std::make_index_sequence<Desc<T>::size>{});
    return t;
  }();
  return table;
}

// Reads a record's object, handing each member whose key matches an entry of
// `table` to onEntry(entry), which must consume its value; other members are
// skipped.
template <class F>
bool ReadMembersWith(Reader& r, const std::vector<ReadEntry>& table, F&& onEntry) {
  const std::size_t n = table.size();
  std::size_t hint = 0;  // the entry after the last one read: usually the next key
  if (n == 0) return r.ReadObject([&](std::string_view) { return r.SkipValue(); });
  // Every entry is guessed, the next one first: members left out for being
  // empty come between, and members of other writers come in any order. A
  // guess costs a masked compare of words already loaded, much less than
  // scanning the key and looking it up. hint < n and i <= n, so one
  // subtraction wraps around (no division).
  const auto at = [&](std::size_t i) {
    const std::size_t k = hint + i;
    return k < n ? k : k - n;
  };
  return r.ReadObjectGuessing(
      n, [&](std::size_t i) -> const Reader::KeyPattern& { return table[at(i)].pattern; },
      [&](std::size_t i) {
        const ReadEntry* e = &table[at(i)];
        hint = at(i + 1);
        return onEntry(e);
      },
      [&](std::string_view key) {
        const ReadEntry* e = FindEntry(table, key, hint);
        return e == nullptr ? r.SkipValue() : onEntry(e);
      });
}

// Reads the member of `entry` into the record of its table at `rec`.
inline bool ReadEntryInto(Reader& r, const ReadEntry* entry, void* rec) {
  for (std::uint8_t i = 0; i < entry->depth; ++i) rec = entry->path[i](rec);
  return entry->read(r, rec);
}

template <class T>
bool ReadMembers(Reader& r, T& rec) {
  return ReadMembersWith(r, ReadTable<T>(), [&](const ReadEntry* e) { return ReadEntryInto(r, e, &rec); });
}

// ---------------------------------------------------------------------------
// Skimming: Skim<V>::Read consumes a value as Codec<V>::Read would, with the
// same errors and the same charges to the budget, but keeps nothing. For
// values that are checked and then dropped: plain texts are not copied, and
// records and lists are never made. Types without a skimming of their own are
// read into a temporary. One difference: a plain (not optional) list member
// given twice in one record is charged its growth again, where reading reuses
// the room of the first list.

template <class V>
struct Skim {
  static bool Read(Reader& r) {
    V v{};
    return Codec<V>::Read(r, v);
  }
};

template <class T>
const std::vector<bool (*)(Reader&)>& SkimTable();

template <class T, std::size_t I>
bool SkimMemberAt(Reader& r) {
  constexpr const auto& m = std::get<I>(Desc<T>::value);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (requires { M::kWholeRecord; }) {
    T rec{};
    return M::CodecType::Read(r, rec);
  } else if constexpr (std::is_same_v<typename M::CodecType, Codec<typename M::Type>>) {
    return Skim<typename M::Type>::Read(r);
  } else {
    typename M::Type v{};
    return M::CodecType::Read(r, v);
  }
}

// Parallel to ReadTable<T>(): the same entries in the same order.
template <class T, std::size_t I>
void AddSkims(std::vector<bool (*)(Reader&)>& table) {
  constexpr const auto& m = std::get<I>(Desc<T>::value);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (M::kEmbedded) {
    for (auto f : SkimTable<typename M::Type>()) table.push_back(f);
  } else if constexpr (!std::is_same_v<typename M::CodecType, NoCodec>) {
    if (m.flags & kNotTransmitted) return;
    table.push_back(&SkimMemberAt<T, I>);
  }
}

template <class T>
const std::vector<bool (*)(Reader&)>& SkimTable() {
  static const std::vector<bool (*)(Reader&)> table = [] {
    std::vector<bool (*)(Reader&)> t;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (AddSkims<T, I>(t), ...);
    }(std::make_index_sequence<Desc<T>::size>{});
    return t;
  }();
  return table;
}

// Skims the member of `entry` of T's ReadTable.
template <class T>
bool SkimEntry(Reader& r, const ReadEntry* entry) {
  return SkimTable<T>()[static_cast<std::size_t>(entry - ReadTable<T>().data())](r);
}

template <class T>
bool SkimMembers(Reader& r) {
  return ReadMembersWith(r, ReadTable<T>(), [&](const ReadEntry* e) { return SkimEntry<T>(r, e); });
}

template <class T>
void WriteMembers(Writer& w, const T& rec, bool& first);

// The escaped key of member I with its punctuation, ,"key": (the comma
// dropped for the first member), made once.
template <class T, std::size_t I>
std::string_view MemberKeyText(bool first) {
  static const std::string text = [] {
    std::string s;
    Writer w(s);
    w.Key(std::get<I>(Desc<T>::value).key, false);
    return s;
  }();
  return first ? std::string_view(text).substr(1) : std::string_view(text);
}

template <class T, std::size_t I>
void WriteMemberAt(Writer& w, const T& rec, bool& first) {
  constexpr const auto& m = std::get<I>(Desc<T>::value);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (M::kEmbedded) {
    WriteMembers(w, rec.*(m.ptr), first);
  } else if constexpr (!std::is_same_v<typename M::CodecType, NoCodec>) {
    if (m.flags & kNotTransmitted) return;
    const auto& value = [&]() -> const auto& {
      if constexpr (requires { M::kWholeRecord; }) {
        return rec;
      } else {
        return rec.*(m.ptr);
      }
    }();
    if ((m.flags & kOmitEmpty) && M::CodecType::IsEmpty(value)) return;
    w.Raw(MemberKeyText<T, I>(first));
    first = false;
    M::CodecType::Write(w, value);
  }
}

template <class T>
void WriteMembers(Writer& w, const T& rec, bool& first) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (WriteMemberAt<T, I>(w, rec, first), ...);
  }(std::make_index_sequence<Desc<T>::size>{});
}

}  // namespace detail

}  // namespace apm::json
