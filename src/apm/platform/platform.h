// Detection of the Linux distribution the process runs on, as one line of text
// such as "Ubuntu 22.04" or "CentOS Linux 7.9.2009".
#pragma once

#include <cstdio>
#include <string>
#include <utility>

namespace apm::platform {

// Never fails: an unreadable LSB file gives "linux", nothing recognisable gives "".
// The empty path means "/etc/lsb-release"; release files are looked for in its directory.
std::string linuxDistributionFromLSBFile(const std::string& lsbPath);

// (distributor id, release) from an LSB file's lines; both empty unless found.
std::pair<std::string, std::string> parseLSBRelFile(std::FILE* file);

// (name, version) from the first line of a distribution release file.
std::pair<std::string, std::string> parseRelFile(std::FILE* file);

}  // namespace apm::platform
