// One of three document kinds, chosen at build time: a server's upload
// metadata, an application's trace list, or the backend's configuration answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apm/json/json.h"
#include "apm/records/config.h"
#include "apm/records/server_metadata.h"
#include "apm/records/traces.h"

namespace {

#if defined(QV_FUZZ_SERVER_METADATA)
using Document = apm::records::AggregatedMeasurementsMap;
#elif defined(QV_FUZZ_TRACE_LIST)
using Document = apm::records::TraceList;
#else
using Document = apm::records::ConfigAnswer;
#endif

[[noreturn]] void Fault(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\nfirst:  %s\nsecond: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = apm::json::Decode<Document>(text);
  // A memory budget decides only whether a document is read, never what is
  // read: under a tight one it reads the same, or fails on the budget or on
  // the error it has anyway.
  auto bounded = apm::json::Decode<Document>(text, 4 * size);
  if (bounded) {
    if (!first) Fault("read under a budget only", std::string(text), first.error().message);
    auto a = apm::json::Encode(*bounded);
    auto b = apm::json::Encode(*first);
    if (a.has_value() != b.has_value() || (a && *a != *b))
      Fault("read differently under a budget", std::string(text), "");
  } else if (bounded.error().code != apm::json::ErrorCode::kTooLarge &&
             (first || first.error().message != bounded.error().message)) {
    Fault("failed differently under a budget", std::string(text), bounded.error().message);
  }
  if (!first) return 0;
  auto once = apm::json::Encode(*first);
  // Whatever was read can be written: read numbers are finite, read times keep
  // their own year.
  if (!once) Fault("read document cannot be written", std::string(text), once.error().message);
  auto second = apm::json::Decode<Document>(*once);
  if (!second) Fault("written document does not read back", *once, second.error().message);
  auto twice = apm::json::Encode(*second);
  if (!twice || *twice != *once) Fault("writing is not stable", *once, twice ? *twice : "");
  // The stream reader must accept whatever the whole-document reader accepts.
  if (!apm::json::DecodeFirst<Document>(text)) Fault("stream reader refused", std::string(text), "");
  return 0;
}
