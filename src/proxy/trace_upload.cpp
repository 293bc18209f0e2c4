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
TraceUploadError NamelessPart(const apm::multipart::Part& part) {
  if (auto content = part.ReadAll(); !content) return PartsError(content.error().message);
  TraceUploadError e;
  e.partsError = "";
  return e;
}

// Hands each part with its form name to `use`, in order, until the closing
// boundary. A part without a name, a malformed stream or an error `use`
// returns ends the walk with that error.
template <class Use>
std::optional<TraceUploadError> ForEachNamedPart(apm::multipart::MultipartReader& reader, Use&& use) {
  for (;;) {
    auto next = reader.NextPart();
    if (!next) return TraceUploadError{next.error().message, std::nullopt};
    if (!*next) return std::nullopt;
    const apm::multipart::Part& part = **next;
    std::string name = part.FormName();
    if (name.empty()) return NamelessPart(part);
    if (auto failed = use(std::move(name), part)) return failed;
  }
}

std::optional<TraceUploadError> DecodeMetadata(std::string_view text, apm::records::TraceMetadata& out) {
  if (auto decoded = apm::json::DecodeInto(text, out); !decoded)
    return TraceUploadError{decoded.error().message, std::nullopt};
  return std::nullopt;
}

}  // namespace

std::expected<ProfileRequestData, TraceUploadError> copyMultipartBody(apm::multipart::MultipartReader& reader) {
  apm::multipart::MultipartWriter writer;
  // The copy is about as long as the upload: room for it at once, instead
  // of growing (and copying) a large body several times over.
  writer.Buffer().reserve(reader.BodySize() + 4096);
  ProfileRequestData data;
  auto failed = ForEachNamedPart(
      reader, [&](const std::string& name, const apm::multipart::Part& part) -> std::optional<TraceUploadError> {
        writer.CreateFormField(name);
        std::string& out = writer.Buffer();
        const size_t start = out.size();
        if (auto read = part.AppendTo(out); !read) return PartsError(read.error().message);
        if (name == "metadata") return DecodeMetadata(std::string_view(out).substr(start), data.Metadata);
        return std::nullopt;
      });
  if (failed) return std::unexpected(std::move(*failed));
  writer.Close();
  data.ContentType = writer.FormDataContentType();
  data.Buffer = writer.Take();
  return data;
}

std::expected<UnpackedTraces, TraceUploadError> unpackMultipartTracesBody(apm::multipart::MultipartReader& reader) {
  UnpackedTraces out;
  out.Metadata = std::make_shared<apm::records::TraceMetadata>();
  auto failed = ForEachNamedPart(
      reader, [&](std::string name, const apm::multipart::Part& part) -> std::optional<TraceUploadError> {
        auto content = part.ReadAll();
        if (!content) return PartsError(content.error().message);
        if (name == "metadata") return DecodeMetadata(*content, *out.Metadata);
        out.Payloads.insert_or_assign(std::move(name), std::move(*content));
        return std::nullopt;
      });
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

}  // namespace proxy
