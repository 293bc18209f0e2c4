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

}  // namespace proxy
