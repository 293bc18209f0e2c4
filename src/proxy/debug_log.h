// The debug log: lines written only when -debug is set.
#pragma once

#include <utility>

#include "apm/util/log.h"

namespace proxy {

// Writes to the standard log only when -debug is set.
template <typename... Args>
void debugLog(fmt::format_string<Args...> format, Args&&... args) {
  if (apm::util::StdLog().Debug()) apm::util::StdLog().Printf(format, std::forward<Args>(args)...);
}

// A debug line that clients or a failing backend can repeat: held to the
// rate of its format (apm::util::Logger::LimitedPrintf).
template <typename... Args>
void limitedDebugLog(fmt::format_string<Args...> format, Args&&... args) {
  if (apm::util::StdLog().Debug()) apm::util::StdLog().LimitedPrintf(format, std::forward<Args>(args)...);
}

}  // namespace proxy
