/*
 * Turns the argument list into a filled Config and an outcome telling the caller whether to run or
 * stop. One static table describes the options, and parsing, flag detection and the usage text are
 * all driven from it. ParseCommandLine first stores the text defaults, then applies arguments from
 * left to right, so the last occurrence of an option wins. Usage and error text is returned in the
 * outcome rather than printed.
 */
#include "proxy/cli.h"

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "apm/util/quote.h"

namespace proxy {

namespace {

struct Option {
  const char* name;
  const char* help;
  // Text options point at a string member, flags at a bool member; -version
  // has no field and is tracked by the reader itself.
  std::variant<std::string Config::*, bool Config::*, std::monostate> field;
  const char* textDefault;  // text options only
};

// Built once and kept until exit, so the row pointers that Find returns stay valid. The array size
// is spelled out and has to grow with the table.
const std::array<Option, 18>& Options() {
  static const std::array<Option, 18> options{{
      {"server", "Profiler server url", &Config::ProfilerAddr, kDefaultServerURL.data()},
      {"log", "Logfile to send output to", &Config::LogFile, ""},
      {"cert", "Certificate file for TLS", &Config::CertFile, "/etc/quorvane-proxy/proxy.crt"},
      {"private-key", "Private key file for TLS", &Config::PrivateKeyFile, "/etc/quorvane-proxy/proxy.key"},
      {"cert-hosts",
       "If certificate not provided, will use this comma-separated list of hostnames and IPs "
       "when generating new certificate.",
       &Config::CertHosts, ""},
      {"hostname", "Hostname to use when transfering to Profiler UI", &Config::Hostname, ""},
      {"env", "Environment this Server is in", &Config::Environment, ""},
      {"proxy", "Proxy to use when sending data to Profiler.", &Config::Proxy, ""},
      {"listen", "Proxy listens on this address for daemon communication. Must be on the same network.",
       &Config::HttpAddress, "127.0.0.1:8137"},
      {"metrics-listen",
       "Serve metrics (/metrics), /healthz and /readyz over plain HTTP on this address, for loopback or a "
       "management network. Off when empty.",
       &Config::MetricsAddress, ""},
      {"debug", "Debug mode", &Config::Debug, nullptr},
      {"log-outgoing",
       "Can be used to check what data is sent to Quorvane if you want to control the privacy "
       "settings.",
       &Config::LogOutgoingPayloads, nullptr},
      {"insecure", "Allow to use insecure HTTPs (no peer verification)", &Config::InsecureHTTPS, nullptr},
      {"dryrun", "Dry run mode not sending the data", &Config::DryRun, nullptr},
      {"retry-on-network-failure", "Retry HTTP requests when network failed", &Config::RetryOnNetworkFailure, nullptr},
      {"resample-traces", "Resample traces collected by daemons", &Config::ResampleTraces, nullptr},
      {"flush-on-exit",
       "On SIGINT or SIGTERM, submit the measurements held for the current minute and retry the retry buffer "
       "once, within 10 s, before exiting.",
       &Config::FlushOnExit, nullptr},
      {"version", "Show the current version of the Profiler and quit.", std::monostate{}, nullptr},
  }};
  return options;
}

// The -version row holds monostate and so counts as a flag too. A false result guarantees that
// std::get for the string member cannot throw.
bool IsFlag(const Option& o) { return !std::holds_alternative<std::string Config::*>(o.field); }

const Option* Find(std::string_view name) {
  for (const auto& o : Options())
    if (name == o.name) return &o;
  return nullptr;
}

// Only these twelve spellings are accepted; "yes" or "tRUE" gives nullopt, which the caller
// reports as an error.
std::optional<bool> ParseBool(std::string_view v) {
  static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(yes.begin(), yes.end(), v) != yes.end()) return true;
  if (std::find(no.begin(), no.end(), v) != no.end()) return false;
  return std::nullopt;
}

using apm::util::Quote;

}  // namespace

std::string Usage(std::string_view program) {
  std::vector<const Option*> sorted;
  for (const auto& o : Options()) sorted.push_back(&o);
  // The names are compared as string_view because comparing the raw pointers would order by
  // address.
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return std::string_view(a->name) < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const Option* o : sorted) {
    out += fmt::format("  -{}", o->name);
    if (!IsFlag(*o)) out += " string";
    out += "\n    \t";
    out += o->help;
    // An empty default is left out, so -log shows none while -listen ends with its address.
    if (!IsFlag(*o) && *o->textDefault) out += fmt::format(" (default {})", Quote(o->textDefault));
    out += '\n';
  }
  return out;
}

ParseOutcome ParseCommandLine(std::string_view program, const std::vector<std::string>& args, Config& config) {
  // Text members are overwritten even if config already held values; flags keep what the caller
  // passed in unless an argument names them.
  for (const auto& o : Options())
    if (!IsFlag(o)) config.*std::get<std::string Config::*>(o.field) = o.textDefault;
  bool version = false;

  auto fail = [&](const std::string& message) {
    return ParseOutcome{ParseOutcome::Kind::kError, message + "\n" + Usage(program)};
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or a word without a dash ends reading, and what follows is ignored without an
    // error.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));

    std::string_view name = body;
    std::optional<std::string_view> value;
    // The cut is at the first "=": "-log=a=b" stores "a=b", and "-log=" is an explicit empty
    // value.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Option* o = Find(name);
    if (!o) {
      if (name == "help" || name == "h") return {ParseOutcome::Kind::kHelp, Usage(program)};
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (IsFlag(*o)) {
      // A flag does not take the next argument: "-debug false" turns debug on and then stops
      // reading at "false".
      bool on = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) return fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
        on = *b;
      }
      if (auto* f = std::get_if<bool Config::*>(&o->field))
        config.** f = on;
      else
        version = on;
      continue;
    }
    // A text option takes the next argument whatever it looks like.
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // "-log -debug" therefore names the log file "-debug" and leaves the flag alone.
      value = args[++i];
    }
    config.*std::get<std::string Config::*>(o->field) = std::string(*value);
  }
  // -version takes effect only after the loop, so a bad option after it still gives an error,
  // whereas -help returns at once.
  return {version ? ParseOutcome::Kind::kVersion : ParseOutcome::Kind::kRun, ""};
}

}  // namespace proxy
