// The crash report the proxy sends to the backend for its own panics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apm/json/json.h"
#include "apm/sender/sender.h"

namespace proxy {

struct Crash {
  apm::json::Time Time;
  std::string Msg;
  std::optional<std::vector<std::string>> Applications;  // never filled: written as null
  std::string Server;
  std::string File;
  int64_t Line = 0;
};

constexpr auto DescribeJson(apm::json::Tag<Crash>) {
  using namespace apm::json;
  return Record(Member(&Crash::Time, "time"), Member(&Crash::Msg, "msg"), Member(&Crash::Applications, "apps"),
                Member(&Crash::Server, "server"), Member(&Crash::File, "file"), Member(&Crash::Line, "line"));
}

// The current local time with its zone offset, to the nanosecond.
apm::json::Time LocalNow();

// Sends each panic report, naming the proxy's host, through sender to
// "/api/crash". The sender must outlive every later panic.
void InstallCrashReporter(apm::sender::Sender& sender, std::string hostname);

}  // namespace proxy
