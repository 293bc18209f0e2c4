// daemon_sim: many monitoring daemons uploading measurements to a proxy on
// this machine; prints one JSON report. `daemon_sim --help` lists the options.
#include <cstdio>

#include "daemon_sim.h"

int main(int argc, char** argv) {
  auto options = daemonsim::ParseOptions(argc, argv);
  if (!options) {
    if (options.error() == "help") {
      std::fputs(daemonsim::Usage().c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "daemon_sim: %s\n\n%s", options.error().c_str(), daemonsim::Usage().c_str());
    return 2;
  }
  auto report = daemonsim::Run(*options);
  if (!report) {
    std::fprintf(stderr, "daemon_sim: %s\n", report.error().c_str());
    return 1;
  }
  std::printf("%s\n", report->c_str());
  return 0;
}
