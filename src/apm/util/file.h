// Reading whole files.
#pragma once

#include <expected>
#include <string>

namespace apm::util {

// The bytes of the file at `path`. On failure the error is the message callers
// log as it is: "open <path>: <reason>" or "read <path>: <reason>", the
// reason being strerror(errno).
std::expected<std::string, std::string> ReadWholeFile(const std::string& path);

}  // namespace apm::util
