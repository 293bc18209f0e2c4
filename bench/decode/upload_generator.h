// A realistic one-minute measurements upload of one application, in the form
// daemons send it: Base64 of gzip of {"<api key>": <aggregate>}.
#pragma once

#include <cstdint>
#include <string>

namespace apm::bench {

// How histogram counts are written: the proxy's own exports use run-length
// only; other writers may use the dense or the sparse form.
enum class HistogramEncoding {
  kRunLength,  // "v"
  kDense,      // "c" from the first non-zero index ("sk") to the last
  kSparse,     // "b": index to count
  kMixed,      // each histogram one of the three: 3/4 run-length, 3/16 sparse, 1/16 dense
};

struct UploadShape {
  int services = 3;
  int operations = 500;       // spread over the services
  int histogramEntries = 30;  // run-length entries per histogram, about
  int downstreamPerOperation = 3;
  int errors = 50;
  int traceFrames = 10;
  int deprecations = 20;
  int variables = 10;
  uint64_t seed = 1;

  // Layouts of other writers. The defaults give the proxy's own layout. The
  // member order, unknown members, encodings and zero gaps change only how a
  // document of one seed is written; the spread changes its histograms (and
  // with them the figures drawn after them).
  double reorderedRecords = 0;  // share of records whose members come in another order than declared
  double unknownMembers = 0;    // share of records with one member no record declares
  HistogramEncoding histogramEncoding = HistogramEncoding::kRunLength;
  double histogramSpread = 0.9;  // sigma of the log-normal response times: wider gives longer gaps
  bool zeroGaps = false;         // gaps of one or two indexes written as zero counts, not skips
};

// The shape above with every variation switched on: what a daemon that is not
// the one this generator imitates might send.
UploadShape VariedShape(uint64_t seed = 1);

struct Upload {
  std::string apiKey;
  std::string json;     // the decompressed document
  std::string payload;  // Base64(gzip(json))
};

Upload GenerateUpload(const UploadShape& shape = {});

}  // namespace apm::bench
