// Differential target: a list of int64 read by Reader::ReadIntegerList (blocks
// of sixteen bytes, then eight, then the general path) against the plain list
// reader, on the same document. The input goes in as the list's text, with
// more members after it so that the fast paths see input beyond the list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "apm/json/json.h"

namespace fuzz {
struct FastList {
  std::vector<std::int64_t> v;
};
struct FastListCodec {
  static bool Read(apm::json::Reader& r, std::vector<std::int64_t>& v) {
    if (r.TryNull()) {
      v.clear();
      return true;
    }
    return r.ReadIntegerList(v);
  }
  static void Write(apm::json::Writer&, const std::vector<std::int64_t>&) {}
  static bool IsEmpty(const std::vector<std::int64_t>& v) { return v.empty(); }
};
constexpr auto DescribeJson(apm::json::Tag<FastList>) {
  return apm::json::Record(apm::json::Member<FastListCodec>(&FastList::v, "v"));
}
struct PlainList {
  std::vector<std::int64_t> v;
};
constexpr auto DescribeJson(apm::json::Tag<PlainList>) {
  return apm::json::Record(apm::json::Member(&PlainList::v, "v"));
}
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string doc = R"({"v":)" + std::string(reinterpret_cast<const char*>(data), size) +
                          R"(,"pad":"................................"})";
  auto fast = apm::json::Decode<fuzz::FastList>(doc);
  auto plain = apm::json::Decode<fuzz::PlainList>(doc);
  bool same = fast.has_value() == plain.has_value();
  if (same && fast) same = fast->v == plain->v;
  if (same && !fast) {
    same = fast.error().code == plain.error().code && fast.error().offset == plain.error().offset &&
           fast.error().message == plain.error().message;
  }
  if (!same) {
    std::fprintf(stderr, "integer list readers disagree on: %s\n", doc.c_str());
    std::abort();
  }
  return 0;
}
