// Times as JSON holds them: RFC 3339 text with the offset it was given in.

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace apm::json {

// A point in time with the UTC offset it was given in. The default value is the
// zero time, 0001-01-01T00:00:00Z.
struct Time {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::int64_t unixSeconds = kZeroUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;                      // 0..999999999
  std::int32_t offsetMinutes = 0;               // local time = UTC + offset

  bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  std::chrono::sys_seconds Seconds() const { return std::chrono::sys_seconds{std::chrono::seconds{unixSeconds}}; }
  static Time FromSeconds(std::chrono::sys_seconds t, std::uint32_t nanos = 0, std::int32_t offsetMinutes = 0) {
    return Time{t.time_since_epoch().count(), nanos, offsetMinutes};
  }
  friend bool operator==(const Time&, const Time&) = default;
};

// RFC 3339 text of a time with its own offset and a trimmed fraction; nullopt
// when the local year is outside 0..9999.
std::optional<std::string> FormatTime(const Time& t);
// Strict RFC 3339: "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)"; fraction
// digits beyond the ninth are ignored.
std::optional<Time> ParseTime(std::string_view s);

}  // namespace apm::json
