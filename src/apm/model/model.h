// The aggregated measurements of one application in one environment: what
// daemons upload every minute and what the proxy submits after folding the
// uploads of all servers together.
#pragma once

// The parts, each with what it holds; includers elsewhere use this header.
#include "apm/model/aggregates.h"     // the records, their merging, NewAggregatedMeasurements
#include "apm/model/upload_reader.h"  // DecodeUploadForMerge
#include "apm/model/wire.h"           // their JSON descriptions and codecs
