// Double-quoted text for messages that show outside input or defaults.
#pragma once

#include <string>
#include <string_view>

namespace apm::util {

// s in double quotes with backslash escapes: quote, backslash, \n \r \t, and
// every other byte outside printable ASCII as \xNN, so a message shows
// exactly which bytes arrived.
std::string Quote(std::string_view s);

}  // namespace apm::util
