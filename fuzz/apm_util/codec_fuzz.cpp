// Base64 and gzip decoding of arbitrary bytes, with the round trips of the
// encoders checked on the same input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apm/util/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace apm::util;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr size_t kLimit = size_t{16} << 20;

  (void)Gunzip(in, kLimit);
  if (auto bytes = Base64Decode(in)) (void)Gunzip(*bytes, kLimit);

  auto back = Base64Decode(Base64Encode(in));
  if (!back || *back != in) __builtin_trap();
  if (size < 4096) {
    GunzipResult r = Gunzip(GzipCompress(in), kLimit);
    if (r.error || r.data != in) __builtin_trap();
  }
  return 0;
}
