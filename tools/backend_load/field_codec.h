// The two layers around a submission field's JSON: Base64, read with the
// rules of Python's base64.b64decode(s, validate=True), and gzip, read as
// zlib.decompress(data, 16 + MAX_WBITS) reads it (the first member; bytes
// after it are ignored). Kept apart from the proxy's own codec, so that the
// simulator's sums check the proxy rather than repeat it.
#pragma once

#include <libdeflate.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace backendload {

// Decodes in into out (replaced); on failure returns the reason.
std::optional<std::string> DecodeBase64Strict(std::string_view in, std::string& out);

class Gunzipper {
 public:
  Gunzipper();
  ~Gunzipper();
  Gunzipper(const Gunzipper&) = delete;
  Gunzipper& operator=(const Gunzipper&) = delete;

  // Decompresses the first gzip member of in into Data()/Size(), followed by
  // `padding` spare bytes (simdjson reads past the end of its input); on
  // failure returns the reason. Output past maxOut bytes is a failure.
  std::optional<std::string> Decompress(std::string_view in, size_t padding, size_t maxOut = size_t{1} << 30);
  const char* Data() const { return buf_; }
  size_t Size() const { return size_; }

 private:
  libdeflate_decompressor* d_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t size_ = 0;
};

}  // namespace backendload
