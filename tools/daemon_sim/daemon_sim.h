// The daemon simulator: many monitoring daemons uploading their minute of
// measurements to a proxy over real HTTPS (HTTP/2 or HTTP/1.1), driven by one
// libcurl multi handle on one thread, so that the simulator costs little next
// to what it measures. Usage and the report's form: Usage() and README.md.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "upload_generator.h"

namespace daemonsim {

struct Options {
  std::string url;        // full URL; "/" or no path means the measurements endpoint
  std::string connectTo;  // "host:port": connect there whatever the URL names
  std::string caFile;     // PEM file of trusted certificates
  bool insecure = false;  // no certificate or name check
  bool http2 = true;      // false: HTTP/1.1 only
  int servers = 1;
  int apps = 1;
  int envs = 1;
  int appsPerServer = 1;
  double rate = 0;                // uploads per second over all servers; 0: as fast as concurrency allows
  double interval = 0;            // seconds between two uploads of one server (rate = servers / interval)
  double duration = 10;           // seconds during which uploads start; always bounded
  int64_t uploads = 0;            // stop after this many uploads (0: only the duration bounds)
  double timeout = 30;            // seconds per upload
  int concurrency = 16;           // uploads in flight at most
  int connections = 1;            // HTTP/2 connections the streams are spread over
  bool freshConnections = false;  // a new TLS connection for every upload
  apm::bench::UploadShape shape;
  int variants = 1;         // distinct generated documents the applications take turns on
  std::string payloadFile;  // an upload field (Base64 of gzip of JSON) instead of generated ones
  std::string uaVersion = "1.20.0";
  std::string userAgent;  // when set, the whole User-Agent
  bool noUserAgent = false;
  uint64_t seed = 1;
  std::string serverPrefix = "sim-server-";
  std::string envPrefix = "env";
  bool progress = false;  // a line per second on standard error
};

// The options, or an error text; "help" when usage was asked for.
std::expected<Options, std::string> ParseOptions(int argc, char** argv);
std::string Usage();

// The name of application `app`: a prefixed API key (32 bytes) unique per seed.
std::string ApiKey(uint64_t seed, int app);

// Prepares the payloads, runs the uploads and returns the report (one JSON
// object), or an error text when nothing could be run.
std::expected<std::string, std::string> Run(const Options& options);

}  // namespace daemonsim
