// The multipart bodies of submissions. Whoever submits builds the body; the
// sender only sends it.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace apm::multipart {

struct MultipartBody {
  std::string body;
  std::string contentType;  // "multipart/form-data; boundary=..."
};

// Parts of a multipart submission, field name to content.
using PartMap = std::map<std::string, std::string>;

// "metadata" first, then one field per part, gzip-compressed and
// Base64-encoded when `encode`; a fresh random boundary each time.
MultipartBody BuildMultipartBody(std::string_view metadata, const PartMap& parts, bool encode);

}  // namespace apm::multipart
