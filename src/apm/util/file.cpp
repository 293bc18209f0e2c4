/*
 * Loads a file by draining its stream buffer into a string stream, so the whole content is held in
 * memory.
 */
#include "apm/util/file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace apm::util {

std::expected<std::string, std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  // An empty file inserts nothing, which sets failbit on ss but not on in, so the result is an
  // empty string, not an error.
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("read {}: {}", path, std::strerror(errno)));
  return ss.str();
}

}  // namespace apm::util
