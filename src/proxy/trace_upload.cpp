#include "proxy/trace_upload.h"

#include "apm/application/application.h"
#include "apm/json/json.h"

namespace proxy {

std::string ProfileRequestData::JoinApplicationKeys() const {
  std::string out;
  if (!Metadata.Applications) return out;
  bool first = true;
  for (const auto& app : *Metadata.Applications) {
    if (!app) continue;
    if (!first) out += ',';
    first = false;
    out += apm::application::AnonymizeApiKey(app->ApiKey);
  }
  return out;
}

std::string ProfileRequestData::Server() const {
  return Metadata.Server.empty() ? Metadata.MachineId : Metadata.Server;
}

int64_t ProfileRequestData::TotalTraces() const {
  // Daemon-supplied counts: summed with wrap-around rather than overflow.
  uint64_t total = 0;
  if (Metadata.Applications)
    for (const auto& app : *Metadata.Applications)
      if (app) total += static_cast<uint64_t>(app->Traces);
  return static_cast<int64_t>(total);
}

namespace {

TraceUploadError PartsError(std::string detail) {
  TraceUploadError e;
  e.text = detail;
  e.partsError = std::move(detail);
  return e;
}

// A part without a form name: the read error when its content cannot be read
// either, else no text at all.
TraceUploadError NamelessPart(const net::Part& part) {
  if (auto content = part.ReadAll(); !content) return PartsError(content.error().message);
  TraceUploadError e;
  e.partsError = "";
  return e;
}

}  // namespace

std::expected<ProfileRequestData, TraceUploadError> copyMultipartBody(net::MultipartReader& reader) {
  net::MultipartWriter writer;
  ProfileRequestData data;
  for (;;) {
    auto next = reader.NextPart();
    if (!next) return std::unexpected(TraceUploadError{next.error().message, std::nullopt});
    if (!*next) break;
    const net::Part& part = **next;
    std::string name = part.FormName();
    if (name.empty()) return std::unexpected(NamelessPart(part));
    writer.CreateFormField(name);
    std::string& out = writer.Buffer();
    const size_t start = out.size();
    if (auto read = part.AppendTo(out); !read) return std::unexpected(PartsError(read.error().message));
    if (name == "metadata") {
      if (auto decoded = apm::json::DecodeInto(std::string_view(out).substr(start), data.Metadata); !decoded)
        return std::unexpected(TraceUploadError{decoded.error().message, std::nullopt});
    }
  }
  writer.Close();
  data.ContentType = writer.FormDataContentType();
  data.Buffer = writer.Take();
  return data;
}

std::expected<UnpackedTraces, TraceUploadError> unpackMultipartTracesBody(net::MultipartReader& reader) {
  UnpackedTraces out;
  out.Metadata = std::make_shared<apm::records::TraceMetadata>();
  for (;;) {
    auto next = reader.NextPart();
    if (!next) return std::unexpected(TraceUploadError{next.error().message, std::nullopt});
    if (!*next) break;
    const net::Part& part = **next;
    std::string name = part.FormName();
    if (name.empty()) return std::unexpected(NamelessPart(part));
    auto content = part.ReadAll();
    if (!content) return std::unexpected(PartsError(content.error().message));
    if (name == "metadata") {
      if (auto decoded = apm::json::DecodeInto(*content, *out.Metadata); !decoded)
        return std::unexpected(TraceUploadError{decoded.error().message, std::nullopt});
      continue;
    }
    out.Payloads.insert_or_assign(std::move(name), std::move(*content));
  }
  return out;
}

}  // namespace proxy
