// API key anonymisation for log lines.
#pragma once

#include <string>
#include <string_view>

namespace apm::application {

// The text that stands for an API key in log lines: the prefix and checksum of
// a prefixed key, the last six bytes of a legacy key, or a fixed word for a
// missing, too short or too long key. Pure and safe from any thread.
std::string AnonymizeApiKey(std::string_view apiKey);

}  // namespace apm::application
