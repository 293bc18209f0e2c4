/*
 * Converts between a Time and its RFC 3339 text, with nullopt as the only failure signal. Both
 * directions pass through local seconds, the UTC count plus the offset: formatting adds the offset
 * before splitting into calendar fields, and parsing subtracts it after joining them. The two
 * functions share no state.
 */
#include "apm/json/time.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace apm::json {
std::optional<std::string> FormatTime(const Time& t) {
  using namespace std::chrono;
  const std::int64_t local = t.unixSeconds + std::int64_t{t.offsetMinutes} * 60;
  // Division truncates toward zero, so negative values are shifted to round down and keep the
  // second of day in 0..86399. For local = -1 this gives day -1 and second 86399, which is
  // 1969-12-31T23:59:59.
  const sys_days days{std::chrono::days{local >= 0 ? local / 86400 : (local - 86399) / 86400}};
  const std::int64_t sod = local - days.time_since_epoch().count() * std::int64_t{86400};
  const year_month_day ymd{days};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999 || t.nanos > 999999999) return std::nullopt;
  char buf[40];
  char* p = buf;
  auto digits = [&p](unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  };
  digits(static_cast<unsigned>(year), 4);
  *p++ = '-';
  digits(static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  digits(static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  digits(static_cast<unsigned>(sod / 3600), 2);
  *p++ = ':';
  digits(static_cast<unsigned>(sod / 60 % 60), 2);
  *p++ = ':';
  digits(static_cast<unsigned>(sod % 60), 2);
  // Nine digits are written, then trailing zeros dropped: 120000000 becomes ".12". A nonzero digit
  // must exist here, so trimming stops before the point.
  if (t.nanos != 0) {
    *p++ = '.';
    digits(t.nanos, 9);
    while (p[-1] == '0') --p;
  }
  if (t.offsetMinutes == 0) {
    *p++ = 'Z';
  } else {
    *p++ = t.offsetMinutes < 0 ? '-' : '+';
    const unsigned off = static_cast<unsigned>(t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes);
    digits(off / 60, 2);
    *p++ = ':';
    digits(off % 60, 2);
  }
  std::string out(buf, p);
  return out;
}

std::optional<Time> ParseTime(std::string_view s) {
  using namespace std::chrono;
  // Reads exactly len digits, with no sign or space, and checks the range inclusively.
  auto num = [&](std::size_t pos, std::size_t len, int lo, int hi, int& out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return v >= lo && v <= hi;
  };
  // The shortest accepted form, ending in Z, has 20 characters, so the fixed positions below can
  // be indexed.
  if (s.size() < 20) return std::nullopt;
  int y, mo, d, h, mi, se;
  if (!num(0, 4, 0, 9999, y) || s[4] != '-' || !num(5, 2, 1, 12, mo) || s[7] != '-' || !num(8, 2, 1, 31, d) ||
      s[10] != 'T' || !num(11, 2, 0, 23, h) || s[13] != ':' || !num(14, 2, 0, 59, mi) || s[16] != ':' ||
      !num(17, 2, 0, 59, se))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Rejects days the month lacks, such as 2023-02-29, which pass the 1..31 check.
  if (!ymd.ok()) return std::nullopt;
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    std::uint32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;  // digits past the ninth add zero
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int32_t offset = 0;
  const std::string_view zone = s.substr(i);
  // The zone must be the whole remainder, so a missing zone or trailing text fails.
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !num(i + 1, 2, 0, 23, oh) ||
        !num(i + 4, 2, 0, 59, om))
      return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" gives -330.
    offset = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  }
  const std::int64_t local = sys_days{ymd}.time_since_epoch().count() * std::int64_t{86400} + h * std::int64_t{3600} +
                             mi * std::int64_t{60} + se;
  return Time{local - std::int64_t{offset} * 60, nanos, offset};
}

}  // namespace apm::json
