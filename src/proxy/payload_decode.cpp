#include "proxy/payload_decode.h"

#include "apm/application/application.h"
#include "apm/util/codec.h"

namespace proxy {

std::expected<std::unique_ptr<apm::model::AggregatedMeasurements>, std::string> decodePayload(
    std::string_view apiKey, std::string_view raw, const apm::model::AggregatedMeasurements* mergingInto) {
  auto bytes = apm::util::Base64Decode(raw);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  apm::util::GunzipResult g = apm::util::Gunzip(*bytes);
  // Only the first value counts: a damaged tail after it does not matter, but
  // a stream that yielded nothing at all reports its own error.
  if (g.error && g.data.empty()) return std::unexpected(std::move(*g.error));
  bytes->clear();
  bytes->shrink_to_fit();
  // Histograms are imported as they are read; ImportHistograms below finishes.
  auto doc = apm::model::DecodeUploadForMerge(g.data, apm::json::DefaultMemoryBudget(g.data.size()), mergingInto);
  if (!doc) return std::unexpected(std::move(doc.error().message));
  auto it = doc->find(std::string(apiKey));
  if (it == doc->end() || !it->second)
    // The key is a secret: the debug line that reports this shows it masked.
    return std::unexpected("Decoded data doesn't contain application " + apm::application::AnonymizeApiKey(apiKey));
  std::unique_ptr<apm::model::AggregatedMeasurements> agg = std::move(it->second);
  if (auto imported = agg->ImportHistograms(); !imported) return std::unexpected(std::move(imported.error()));
  return agg;
}

std::expected<std::string, std::string> decodeDaemonPayloadPart(std::string_view raw) {
  auto bytes = apm::util::Base64Decode(raw);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  apm::util::GunzipResult g = apm::util::Gunzip(*bytes);
  if (g.error) return std::unexpected(std::move(*g.error));
  return std::move(g.data);
}

}  // namespace proxy
