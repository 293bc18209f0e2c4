#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace base {

namespace duration_internal {

// v / 10^prec with the fraction's trailing zeros removed.
inline std::string Fraction(uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!digits.empty()) out += "." + digits;
  return out;
}

}  // namespace duration_internal

// A duration as the logs write it: 850ns, 12.5µs, 1.234567ms, 2.5s, 1m30s,
// 1h0m0s; zero is 0s.
inline std::string FormatDuration(std::chrono::nanoseconds d) {
  using duration_internal::Fraction;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      out = Fraction(u, 3) + "\xC2\xB5s";
    else
      out = Fraction(u, 6) + "ms";
  } else {
    uint64_t secs_ns = u % 60000000000ULL;  // seconds within the minute, in ns
    uint64_t mins = u / 60000000000ULL;
    out = Fraction(secs_ns, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace base
