// Multipart reader: whole-form reading, streaming parts, and the Content-Type
// parser, on arbitrary bodies. The first line of the input is the Content-Type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apm/multipart/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view ctype = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);

  (void)apm::multipart::ParseMultipartForm(ctype, "", body, 4096);
  if (auto r = apm::multipart::NewRequestMultipartReader(ctype, body, true)) {
    for (int i = 0; i < 2000; ++i) {
      auto p = r->NextPart();
      if (!p || !p->has_value()) break;
      (void)(*p)->FormName();
      (void)(*p)->FileName();
      (void)(*p)->ReadAll();
    }
  }
  (void)apm::multipart::DecodeQuotedPrintable(body);
  (void)apm::multipart::ParseQuery(ctype);
  return 0;
}
