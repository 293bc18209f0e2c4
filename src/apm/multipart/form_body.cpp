/*
 * Assembles a whole submission in memory with one writer: metadata first, then the parts in the
 * map's name order, then the closing boundary. Close comes before Take, so the bytes handed out
 * already end the form.
 */
#include "apm/multipart/form_body.h"

#include "apm/multipart/multipart.h"
#include "apm/util/codec.h"

namespace apm::multipart {

MultipartBody BuildMultipartBody(std::string_view metadata, const PartMap& parts, bool encode) {
  MultipartWriter writer;
  writer.CreateFormField("metadata");
  writer.Write(metadata);
  std::string encoded;
  for (const auto& [name, data] : parts) {
    writer.CreateFormField(name);
    if (encode) {
      encoded.clear();
      util::AppendGzipBase64(encoded, data);
      writer.Write(encoded);
    } else {
      writer.Write(data);
    }
  }
  writer.Close();
  MultipartBody out;
  out.contentType = writer.FormDataContentType();
  out.body = writer.Take();
  return out;
}

}  // namespace apm::multipart
