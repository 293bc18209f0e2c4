#include "proxy/upload.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "apm/json/json.h"
#include "apm/multipart/multipart.h"

namespace proxy {

namespace {

// The first value of a form field, or null when there is none.
std::string* FirstValue(apm::multipart::Form& form, const std::string& name) {
  auto it = form.value.find(name);
  if (it == form.value.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

void TrimQuotes(std::string& s) {
  const auto first = s.find_first_not_of("'\"");
  if (first == std::string::npos) {
    s.clear();
    return;
  }
  s.erase(s.find_last_not_of("'\"") + 1);
  s.erase(0, first);
}

}  // namespace

std::expected<MeasurementsUpload, UploadRefusal> readMeasurementsUpload(std::string_view contentType,
                                                                        std::string_view rawQuery,
                                                                        std::string_view body,
                                                                        std::string daemonVersion) {
  auto form = apm::multipart::ParseMultipartForm(contentType, rawQuery, body, kMeasurementsFormMemory);
  if (!form) return std::unexpected(UploadRefusal{400, "Request is not multipart.", ""});
  const std::string* metadataText = FirstValue(*form, "metadata");
  if (metadataText == nullptr || metadataText->empty())
    return std::unexpected(UploadRefusal{400, "Metadata not provided.", ""});
  MeasurementsUpload upload;
  upload.metadata = std::make_shared<apm::records::AggregatedMeasurementsMap>();
  if (auto decoded = apm::json::DecodeInto(*metadataText, *upload.metadata); !decoded) {
    return std::unexpected(UploadRefusal{400, "Metadata is not valid.", decoded.error().message});
  }
  auto& md = *upload.metadata;
  TrimQuotes(md.Server);
  if (!daemonVersion.empty()) {
    if (!md.Variables) md.Variables.emplace();
    (*md.Variables)["dv"] = std::move(daemonVersion);
  }
  if (md.Apps) {
    size_t listings = 0;
    uint64_t listedBytes = 0;
    for (const auto& key : *md.Apps) {
      auto held = upload.fields.find(key);
      if (held == upload.fields.end()) {
        std::string* field = FirstValue(*form, key);
        if (field == nullptr || field->empty()) continue;
        held = upload.fields.emplace(key, std::make_shared<const std::string>(std::move(*field))).first;
      }
      ++listings;
      listedBytes += held->second->size();
    }
    if (auto over = ListingsOverBounds(listings, listedBytes, body.size()); !over.empty())
      return std::unexpected(UploadRefusal{400, "Metadata is not valid.", std::move(over)});
  }
  return upload;
}

std::string ListingsOverBounds(size_t listings, uint64_t listedBytes, size_t uploadBytes) {
  if (listings > kMaxListings) return fmt::format("apps lists {} fields, more than {}", listings, kMaxListings);
  if (const uint64_t most = std::max<uint64_t>(uploadBytes, kMeasurementsFieldBytes); listedBytes > most)
    return fmt::format("apps lists fields of {} bytes in all, more than {}", listedBytes, most);
  return "";
}

}  // namespace proxy
