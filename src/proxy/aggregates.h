// One minute's aggregates of an environment as they leave the orchestrator,
// and their encoding as the parts of a submission.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "apm/model/model.h"
#include "apm/multipart/form_body.h"

namespace proxy {

// API key to that application's aggregate. The aggregate may be null: it then
// stands for a fresh, empty one.
using AggregateMap = std::map<std::string, std::unique_ptr<apm::model::AggregatedMeasurements>>;

// The aggregate an application-environment starts each minute with.
std::unique_ptr<apm::model::AggregatedMeasurements> FreshAggregate();

// API key to the JSON of {key: aggregate}, histograms exported first. An
// aggregate that cannot be encoded is left out.
apm::multipart::PartMap serializeAggregates(AggregateMap& aggregates);

}  // namespace proxy
