// The one JSON codec of the proxy: a reader, a writer and record descriptions.
//
// A record declares its members once, in a DescribeJson function found by
// argument-dependent lookup, and that one description drives both reading and
// writing. Members are written in the order given.
//
//   namespace apm::records {
//   struct OperationConfig {
//     apm::json::Time LastCollected;
//     std::int64_t Flags = 0;
//     std::int64_t ResponseTimeTarget = 0;
//     bool isFetched = false;
//   };
//   constexpr auto DescribeJson(apm::json::Tag<OperationConfig>) {
//     using T = OperationConfig;
//     using namespace apm::json;
//     return Record(Member(&T::LastCollected, "lc"),
//                   Member(&T::Flags, "f", kOmitEmpty),
//                   Member(&T::ResponseTimeTarget, "rtt"),
//                   NotTransmitted(&T::isFetched));
//   }
//   }  // namespace apm::records
//
//   auto cfg = apm::json::Decode<apm::records::OperationConfig>(text);   // Result<T>
//   if (!cfg) log(cfg.error().message);
//   auto out = apm::json::Encode(*cfg);                                   // Result<std::string>
//
// Member types and their JSON form:
//   bool, every integer width (range-checked; enums as their integer), float,
//   double, std::string, Time (RFC 3339 with its own offset), Value (any JSON
//   value), described records (nested objects), Embedded(&T::m) (a record whose
//   members stand in place of the outer record's), std::vector (a list, never
//   absent: null reads as empty, written as []), std::map / std::unordered_map
//   with text or integer keys (an object, keys sorted byte by byte on write,
//   never absent: written as {}), std::optional / std::unique_ptr /
//   std::shared_ptr (a reference: null reads as absent and absent writes null).
//   An absent-or-present list or map is a std::optional<std::vector<...>> or
//   std::optional<std::map<...>>: absent is null, present and empty is [] or {}.
//   Member<MyCodec>(&T::m, "key") replaces the codec of one member; a codec is a
//   type with static Read(Reader&, V&) -> bool, Write(Writer&, const V&) and
//   IsEmpty(const V&) -> bool (see Codec<bool> in codec.h for the smallest one).
//   RecordMember<MyCodec, T>("key") gives the codec the whole record instead.
//
// Reading: exact key first, else case-insensitive; unknown keys are skipped;
// a repeated key's later value replaces the earlier one; null leaves texts,
// numbers, flags, times and records unchanged and makes lists, maps,
// references and Values absent. Kind mismatches, fractions or exponents for
// integers, numbers out of range, bad integer map keys, nesting deeper than
// kMaxDepth and anything but white space after the value fail the document.
//
// Memory: a few bytes of JSON can stand for a large record ("{}" in a list of
// records makes a whole default record), so each document has a budget of
// bytes its reading may allocate, DefaultMemoryBudget(input size) unless the
// caller gives one. List growth, map entries, referenced records and texts
// are charged before they are allocated; past the budget the document fails
// (kTooLarge). Memory freed while reading (a repeated key's earlier value) is
// not given back, so the budget also bounds the work of such documents.
#pragma once

// The parts, each with what it holds; includers elsewhere use this header.
#include "apm/json/codec.h"     // Codec of each member type
#include "apm/json/document.h"  // Decode, DecodeFirst, Encode
#include "apm/json/error.h"     // ErrorCode, Error, Status, Result, the memory budget
#include "apm/json/reader.h"    // Reader
#include "apm/json/record.h"    // Tag, Member, Record and the tables they drive
#include "apm/json/time.h"      // Time and its RFC 3339 text
#include "apm/json/value.h"     // Value, for members of free type
#include "apm/json/writer.h"    // Writer
