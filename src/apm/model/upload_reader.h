// Reading a daemon's upload for merging into the aggregates.

#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "apm/json/json.h"
#include "apm/model/aggregates.h"
#include "apm/model/wire.h"

namespace apm::model {

// A decoded upload: API key to that application's aggregate.
using MeasurementsUpload = Object<std::unique_ptr<AggregatedMeasurements>>;

// The first JSON value of `text` as an upload, for the orchestrator, which
// imports the histograms and merges at once: each valid histogram snapshot is
// imported while it is read (no snapshot record and no count list is made for
// it), so the aggregates must go through ImportHistograms before anything
// else (it drops null records and reports the invalid snapshots, which are
// kept as they were read), and are encoded only after ExportHistograms.
json::Result<MeasurementsUpload> DecodeUploadForMerge(std::string_view text);
// The same with a memory budget other than the default for the text's size.
json::Result<MeasurementsUpload> DecodeUploadForMerge(std::string_view text, size_t memoryBudget);
// The same for merging into `target` (null: as above): an error or
// deprecation that `target` holds already is read only for what merging it
// into `target` takes, so every aggregate of the result is fit only to be
// merged into `target` (as it is now). Whether the document reads, and every
// error it gives, stay the same.
json::Result<MeasurementsUpload> DecodeUploadForMerge(std::string_view text, size_t memoryBudget,
                                                      const AggregatedMeasurements* target);

}  // namespace apm::model
