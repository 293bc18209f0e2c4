// Whole documents: Decode, DecodeFirst and Encode over a Reader or a Writer.

#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "apm/json/codec.h"
#include "apm/json/error.h"
#include "apm/json/reader.h"
#include "apm/json/writer.h"

namespace apm::json {

namespace detail {
Error ErrorAt(const Reader& r);
Status FinishDocument(Reader& r);
}  // namespace detail

// Reads a whole document into `out`: exactly one value, then only white space.
// Without `memoryBudget`, the default for the input's size.
template <class T>
Status DecodeInto(std::string_view text, T& out, std::size_t memoryBudget) {
  Reader r(text, memoryBudget);
  if (r.AtEnd()) {
    r.Fail(ErrorCode::kSyntax, "unexpected end of JSON input");
    return std::unexpected(detail::ErrorAt(r));
  }
  if (!Codec<T>::Read(r, out)) return std::unexpected(detail::ErrorAt(r));
  return detail::FinishDocument(r);
}

template <class T>
Status DecodeInto(std::string_view text, T& out) {
  return DecodeInto(text, out, DefaultMemoryBudget(text.size()));
}

template <class T>
Result<T> Decode(std::string_view text, std::size_t memoryBudget) {
  T out{};
  if (auto s = DecodeInto(text, out, memoryBudget); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class T>
Result<T> Decode(std::string_view text) {
  return Decode<T>(text, DefaultMemoryBudget(text.size()));
}

// Reads the first value of a stream and ignores whatever follows it.
template <class T>
Result<T> DecodeFirst(std::string_view text, std::size_t memoryBudget) {
  T out{};
  Reader r(text, memoryBudget);
  if (r.AtEnd()) {
    r.Fail(ErrorCode::kSyntax, "unexpected end of JSON input");
    return std::unexpected(detail::ErrorAt(r));
  }
  if (!Codec<T>::Read(r, out)) return std::unexpected(detail::ErrorAt(r));
  return out;
}

template <class T>
Result<T> DecodeFirst(std::string_view text) {
  return DecodeFirst<T>(text, DefaultMemoryBudget(text.size()));
}

// Appends the JSON of `value` to `out`; on failure `out` holds a partial text.
template <class T>
Status EncodeAppend(const T& value, std::string& out) {
  Writer w(out);
  Codec<T>::Write(w, value);
  if (!w.ok()) return std::unexpected(w.error());
  return {};
}

template <class T>
Result<std::string> Encode(const T& value) {
  std::string out;
  if (auto s = EncodeAppend(value, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace apm::json
