// The two payload decoders of the orchestrator: a daemon's per-application
// measurements field and a part of a trace upload, both Base64 of gzip.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "apm/model/model.h"

namespace proxy {

// Base64, gunzip, the first JSON value of the stream as an object from API key
// to aggregate, the entry of `apiKey`, and its histograms imported. What
// follows the first value in the stream is never examined.
// With `mergingInto`, the aggregate the result is to be merged into next:
// what that merge would drop is checked but not kept (see
// apm::model::DecodeUploadForMerge), so the result is fit only for it.
std::expected<std::unique_ptr<apm::model::AggregatedMeasurements>, std::string> decodePayload(
    std::string_view apiKey, std::string_view raw, const apm::model::AggregatedMeasurements* mergingInto = nullptr);

// Base64 and gunzip to the end of the stream; a corrupt or truncated stream is
// an error.
std::expected<std::string, std::string> decodeDaemonPayloadPart(std::string_view raw);

}  // namespace proxy
