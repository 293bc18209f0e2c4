// Reading a daemon's multipart trace upload: rebuilt whole for relaying, or
// split per application for resampling.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "apm/multipart/multipart.h"
#include "apm/records/traces.h"

namespace proxy {

// An upload rebuilt part by part into a fresh body, ready to be relayed.
struct ProfileRequestData {
  std::string Buffer;                    // the new multipart body
  std::string ContentType;               // "multipart/form-data; boundary=..."
  apm::records::TraceMetadata Metadata;  // the "metadata" part, empty without one

  // The anonymised keys of the listed applications, in order, joined by ",".
  std::string JoinApplicationKeys() const;
  // The metadata's server, or its machine id when the server is empty.
  std::string Server() const;
  // The traces the listed applications say they carry.
  int64_t TotalTraces() const;
};

struct TraceUploadError {
  // The error's text; empty when the only fault was a part without a name.
  std::string text;
  // Set when a part could not be read or had no form name: what the
  // "Error while parsing parts" debug line reports (empty for a missing name).
  std::optional<std::string> partsError;
};

// Rebuilds the upload: every part, "metadata" included, with its name and
// content bytes and a single Content-Disposition header (file names and other
// headers dropped, quoted-printable decoded). The request body is read once
// and copied once, into the new body.
std::expected<ProfileRequestData, TraceUploadError> copyMultipartBody(apm::multipart::MultipartReader& reader);

// Part name to content, one per name (a later part replaces an earlier one).
using TracePayloadMap = std::unordered_map<std::string, std::string>;

struct UnpackedTraces {
  std::shared_ptr<apm::records::TraceMetadata> Metadata;  // never null
  TracePayloadMap Payloads;
};

// Splits the upload into its metadata and the other parts' contents.
std::expected<UnpackedTraces, TraceUploadError> unpackMultipartTracesBody(apm::multipart::MultipartReader& reader);

}  // namespace proxy
