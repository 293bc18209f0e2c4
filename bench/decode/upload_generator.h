// A realistic one-minute measurements upload of one application, in the form
// daemons send it: Base64 of gzip of {"<api key>": <aggregate>}.
#pragma once

#include <cstdint>
#include <string>

namespace apm::bench {

struct UploadShape {
  int services = 3;
  int operations = 500;         // spread over the services
  int histogramEntries = 30;    // run-length entries per histogram, about
  int downstreamPerOperation = 3;
  int errors = 50;
  int traceFrames = 10;
  int deprecations = 20;
  int variables = 10;
  uint64_t seed = 1;
};

struct Upload {
  std::string apiKey;
  std::string json;     // the decompressed document
  std::string payload;  // Base64(gzip(json))
};

Upload GenerateUpload(const UploadShape& shape = {});

}  // namespace apm::bench
