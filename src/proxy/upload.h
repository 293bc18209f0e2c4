// Reading a daemon's measurements upload: the form, its metadata and the
// fields of the listed applications.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apm/records/server_metadata.h"

namespace proxy {

// Memory budget of the upload's form; the fields may take 10 MiB more.
inline constexpr int64_t kMeasurementsFormMemory = 0x80000;

// An accepted upload: its server record (quotes trimmed, the daemon's version
// in "dv") and, per listed application in list order, its field's value.
struct MeasurementsUpload {
  std::shared_ptr<apm::records::AggregatedMeasurementsMap> metadata;
  std::vector<std::pair<std::string, std::string>> fields;  // API key, payload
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
