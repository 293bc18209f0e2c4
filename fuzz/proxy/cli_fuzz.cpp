// Command lines: arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back().push_back(static_cast<char>(data[i]));
  }
  proxy::Config config;
  proxy::ParseOutcome out = proxy::ParseCommandLine("fuzz", args, config);
  // Every rejection explains itself with the usage listing.
  if (out.kind == proxy::ParseOutcome::Kind::kError && out.output.find("Usage of fuzz:") == std::string::npos)
    __builtin_trap();
  return 0;
}
