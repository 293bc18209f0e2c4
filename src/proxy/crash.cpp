/*
 * Turns a panic of the proxy into a JSON record and hands it to the sender. The hook runs at panic
 * time, so what it needs besides the panic's site and text is captured beforehand: a copy of the
 * host name and a reference to the sender.
 */
#include "proxy/crash.h"

#include <ctime>

#include "proxy/panic.h"

namespace proxy {

apm::json::Time LocalNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  // tm_gmtoff is in seconds east of UTC, the zone offset here in minutes: 19800 becomes 330.
  return apm::json::Time{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec),
                         static_cast<int32_t>(tm.tm_gmtoff / 60)};
}

void InstallCrashReporter(apm::sender::Sender& sender, std::string hostname) {
  SetCrashReporter(
      [&sender, hostname = std::move(hostname)](const std::string&, const PanicSite& site, const std::string& text) {
        Crash crash{LocalNow(), text, std::nullopt, hostname, site.file, site.line};
        auto json = apm::json::Encode(crash);
        if (!json) {
          apm::util::StdLog().LimitedPrintf("Could not marshal JSON: {}", json.error().message);
          return;
        }
        auto sent = sender.Send(*json, "/api/crash", {{"Content-Type", "application/json"}});
        if (!sent) apm::util::StdLog().LimitedPrintf("Could not submit crash: {}", sent.error().Text());
      });
}

}  // namespace proxy
