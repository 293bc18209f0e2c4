// Daemon version strings from the User-Agent: reading never fails hard, a
// read version has at least three numbers, and comparison is consistent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = proxy::ParseDaemonVersion(in);
  if (!v) return 0;
  if (v->numbers.size() < 3 || v->count != v->numbers.size()) __builtin_trap();
  if (in.find_first_of(" \t\r\n") != std::string_view::npos) __builtin_trap();
  if (proxy::CompareDaemonVersions(*v, *v) != 0) __builtin_trap();
  static const proxy::DaemonVersion base = *proxy::ParseDaemonVersion("1.3.0");
  if (proxy::CompareDaemonVersions(*v, base) != -proxy::CompareDaemonVersions(base, *v)) __builtin_trap();
  // Build metadata never counts.
  if (v->metadata.empty()) {
    auto withBuild = proxy::ParseDaemonVersion(std::string(in) + "+b.1");
    if (!withBuild || proxy::CompareDaemonVersions(*withBuild, *v) != 0) __builtin_trap();
  }
  return 0;
}
