// Daemon version strings: the lenient semantic-version syntax daemons report
// in their User-Agent, and the comparison the profiling gate needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

struct DaemonVersion {
  // At least three numbers: fewer are filled up with zeros.
  std::vector<int64_t> numbers;
  // How many numbers the text itself had, before filling up (at least 3).
  size_t count = 0;
  std::string preRelease;
  std::string metadata;  // build metadata; never takes part in comparisons
};

// Reads "v1.2.3-rc.1+build7" and its relatives: an optional "v", decimal
// numbers separated by dots (each within int64), an optional pre-release and
// optional build metadata. Anything before or after, blanks included, fails.
std::optional<DaemonVersion> ParseDaemonVersion(std::string_view s);

// Negative, zero or positive as a is lower than, equal to or higher than b.
// Numbers compare one by one (missing ones count as 0); only when both have
// the same count of numbers, all equal, does a pre-release make a version
// lower. Two pre-releases are not ordered among themselves: the gate's
// reference version has none.
int CompareDaemonVersions(const DaemonVersion& a, const DaemonVersion& b);

}  // namespace proxy
