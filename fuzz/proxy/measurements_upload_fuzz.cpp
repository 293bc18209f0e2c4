// A daemon's measurements upload: the first line is the request's
// Content-Type, the rest its body. Whatever is accepted must hold only
// non-empty fields of listed applications and a server name without
// surrounding quotes, and its metadata must encode and read back.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "apm/json/json.h"
#include "proxy/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  std::string_view contentType = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto upload = proxy::readMeasurementsUpload(contentType, "", body, "1.2.3");
  if (!upload) {
    if (upload.error().status != 400 || upload.error().message.empty()) __builtin_trap();
    return 0;
  }
  const auto& md = *upload->metadata;
  if (!md.Server.empty() &&
      (md.Server.front() == '"' || md.Server.front() == '\'' || md.Server.back() == '"' || md.Server.back() == '\''))
    __builtin_trap();
  if (!md.Variables || md.Variables->at("dv") != "1.2.3") __builtin_trap();
  std::set<std::string_view> listed;
  if (md.Apps)
    for (const auto& k : *md.Apps) listed.insert(k);
  for (const auto& [key, value] : upload->fields)
    if (!value || value->empty() || !listed.count(key)) __builtin_trap();
  auto encoded = apm::json::Encode(md);
  if (!encoded || !apm::json::Decode<apm::records::AggregatedMeasurementsMap>(*encoded)) __builtin_trap();
  return 0;
}
