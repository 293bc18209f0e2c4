// The command-line reader: single- or double-dash options, "-name value",
// "-name=value", flags with optional "=bool", reading stops at the first
// non-option or after "--".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proxy/config.h"

namespace proxy {

// Default backend base URL, used when -server is not given.
inline constexpr std::string_view kDefaultServerURL = "https://ingest.quorvane.example";

struct ParseOutcome {
  enum class Kind {
    kRun,      // options read; go on with start-up
    kVersion,  // -version given: print the version and exit 0
    kHelp,     // -h / -help: usage printed, exit 0
    kError,    // bad option or value: message and usage printed, exit 2
  };
  Kind kind = Kind::kRun;
  std::string output;  // text for standard error (usage, error line)
};

// Reads args (argv[1..]) into config. program is argv[0] for the usage line.
ParseOutcome ParseCommandLine(std::string_view program, const std::vector<std::string>& args, Config& config);

// The usage listing, "Usage of <program>:" and one entry per option sorted by name.
std::string Usage(std::string_view program);

}  // namespace proxy
