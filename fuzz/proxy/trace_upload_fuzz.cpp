// A daemon's multipart trace upload: the first line is the request's
// Content-Type, the rest its body. Both readers must agree on whether the
// upload is sound, and the rebuilt body must read back as the same parts.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "proxy/trace_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  std::string_view contentType = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto copyReader = apm::multipart::NewRequestMultipartReader(contentType, body, true);
  if (!copyReader) return 0;
  auto unpackReader = *copyReader;
  auto copied = proxy::copyMultipartBody(*copyReader);
  auto unpacked = proxy::unpackMultipartTracesBody(unpackReader);
  if (copied.has_value() != unpacked.has_value()) __builtin_trap();
  if (!copied) return 0;
  (void)copied->JoinApplicationKeys();
  (void)copied->TotalTraces();
  if (copied->Metadata != *unpacked->Metadata) __builtin_trap();

  auto again = apm::multipart::NewRequestMultipartReader(copied->ContentType, copied->Buffer, false);
  if (!again) __builtin_trap();
  std::map<std::string, std::string> last;
  for (;;) {
    auto next = again->NextPart();
    if (!next) __builtin_trap();
    if (!*next) break;
    auto content = (*next)->ReadAll();
    if (!content || (*next)->FormName().empty()) __builtin_trap();
    last[(*next)->FormName()] = std::move(*content);
  }
  last.erase("metadata");
  for (const auto& [name, content] : unpacked->Payloads) {
    auto it = last.find(name);
    if (it == last.end() || it->second != content) __builtin_trap();
  }
  if (last.size() != unpacked->Payloads.size()) __builtin_trap();
  return 0;
}
