// Reading a daemon's measurements upload: the form, its metadata and the
// fields of the listed applications.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apm/records/server_metadata.h"

namespace proxy {

// Memory budget of the upload's form; the fields may take 10 MiB more.
inline constexpr int64_t kMeasurementsFormMemory = 0x80000;

// An accepted upload: its server record (quotes trimmed, the daemon's version
// in "dv") and the fields of the listed applications.
struct MeasurementsUpload {
  std::shared_ptr<apm::records::AggregatedMeasurementsMap> metadata;
  // API key to its field's value, held once however often the key is listed:
  // copies per listing would let a short list multiply a large field.
  std::unordered_map<std::string, std::shared_ptr<const std::string>> fields;

  // Calls f(key, value) for each listing that has a non-empty field, in list
  // order: a key listed twice is handed over twice, with the same bytes.
  template <class F>
  void ForEachListedField(F&& f) const {
    if (!metadata || !metadata->Apps) return;
    for (const auto& key : *metadata->Apps)
      if (auto it = fields.find(key); it != fields.end()) f(it->first, it->second);
  }
};

// Why an upload is refused: the status and message of the error answer.
struct UploadRefusal {
  int status = 400;
  std::string message;
  std::string detail;  // for the debug log: why the metadata did not decode
};

// Checks and reads an upload's form. Touches no shared state, so it can be
// tried on any input.
std::expected<MeasurementsUpload, UploadRefusal> readMeasurementsUpload(std::string_view contentType,
                                                                        std::string_view rawQuery,
                                                                        std::string_view body,
                                                                        std::string daemonVersion);

}  // namespace proxy
