/*
 * Turns the command line into Options, or into an error text. ParseOptions walks the arguments
 * once; small lambdas fetch and check the value of the current option and store it, and the first
 * error ends the walk. Rules that involve several options, and the default for the certificate
 * directory, come after the loop, when the order of the arguments no longer matters. Help travels
 * as the error "help", which main tells apart from real errors.
 */
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include "backend.h"

namespace backendload {

// The defaults and choices named in this text are not derived from Options or ParseOptions, so a
// change there has to be repeated here.
std::string Usage() {
  return R"(usage: backend_load [--host H] [--port P] [--control-port P] [--plain]
                    [--record full|meta|none] [--max-records N] [--no-sums]
                    [--cert-dir DIR] [--cert-mode normal|nonames|wrongname]
                    [--cert FILE --key FILE] [--hang-limit S]

The ingest-backend simulator for load runs: the command line, answers and
control API of tools/backend_sim/backend_sim.py (its docstring is the
reference), served by a thread per connection in C++. Serves HTTPS (HTTP/1.1;
--plain: HTTP) on H (loopback only, default 127.0.0.1) and the control API on
http://127.0.0.1:<control_port>, then prints one line:
  {"port": <port>, "control_port": <control port>, "cert": "<PEM path>"}

Where it differs from the Python simulator:
  --record       full is kept as meta: a record holds the method, path, target,
                 headers, body length, time and multipart fields by name and
                 size, never the body (default meta).
  --max-records  keeps the latest N records (default 10000).
  --cert/--key   a certificate and key of your own instead of the generated
                 pair (made with the openssl command, as the Python simulator
                 makes it, in --cert-dir: default .certs beside this binary).
  --hang-limit   seconds a "hang" behaviour holds its connection at most when
                 the client stays (default 120).
  GET /stats     also has "open": connections open now.
)";
}

std::expected<Options, std::string> ParseOptions(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inlineValue;
    // Splits at the first '=', so "--cert-dir=a=b" gives the value "a=b". Words without the
    // leading "--" are left whole.
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Call it at most once per option: without an inline value it moves i on to the next argument.
    // That argument is taken as it is, even when it looks like an option.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return std::unexpected(name + " needs a value");
      return args[++i];
    };
    // The range is checked on the long long before the cast to the type of out, so the cast loses
    // nothing as long as lo and hi fit that type. On an error out keeps its value.
    auto integer = [&](auto& out, long long lo, long long hi) -> std::expected<void, std::string> {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      long long n = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      // "80x" is refused because p stops at the x; an empty value and a leading '+' fail in
      // from_chars.
      if (ec != std::errc() || p != v->data() + v->size() || n < lo || n > hi)
        return std::unexpected(name + ": " + *v + " is not a number from " + std::to_string(lo) + " to " +
                               std::to_string(hi));
      out = static_cast<std::remove_reference_t<decltype(out)>>(n);
      return {};
    };
    // Refuses "--plain=1" rather than ignoring the value.
    auto flag = [&](bool& out, bool v) -> std::expected<void, std::string> {
      if (inlineValue) return std::unexpected(name + " takes no value");
      out = v;
      return {};
    };
    auto text = [&](std::string& out) -> std::expected<void, std::string> {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      out = *v;
      return {};
    };
    std::expected<void, std::string> r;
    if (name == "-h" || name == "--help") {
      return std::unexpected("help");
    } else if (name == "--host") {
      r = text(o.host);
    } else if (name == "--port") {
      r = integer(o.port, 0, 65535);
    } else if (name == "--control-port") {
      r = integer(o.controlPort, 0, 65535);
    } else if (name == "--cert-dir") {
      r = text(o.certDir);
    } else if (name == "--cert-mode") {
      r = text(o.certMode);
      // r is tested first so that a missing value keeps its own message.
      if (r && o.certMode != "normal" && o.certMode != "nonames" && o.certMode != "wrongname")
        r = std::unexpected("--cert-mode: normal, nonames or wrongname");
    } else if (name == "--cert") {
      r = text(o.certFile);
    } else if (name == "--key") {
      r = text(o.keyFile);
    } else if (name == "--plain") {
      r = flag(o.plain, true);
    } else if (name == "--record") {
      r = text(o.record);
      if (r && o.record != "full" && o.record != "meta" && o.record != "none")
        r = std::unexpected("--record: full, meta or none");
    } else if (name == "--max-records") {
      r = integer(o.maxRecords, 0, 100000000);
    } else if (name == "--no-sums") {
      // Goes through flag for its check of inline values, then stores the opposite, since the
      // field says whether sums are kept.
      bool off = false;
      r = flag(off, true);
      o.sums = !off;
    } else if (name == "--hang-limit") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      double s = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), s);
      // Written as a negated range so that "nan", which from_chars accepts, is refused too: its
      // comparisons are false.
      if (ec != std::errc() || p != v->data() + v->size() || !(s >= 0 && s <= 86400))
        return std::unexpected("--hang-limit: seconds from 0 to 86400");
      // Rounds instead of cutting off: 1.005 * 1000 is slightly below 1005 in a double and would
      // otherwise become 1004 ms.
      o.hangLimit = std::chrono::milliseconds(static_cast<int64_t>(std::llround(s * 1000)));
    } else {
      return std::unexpected("unknown option " + name);
    }
    if (!r) return std::unexpected(r.error());
  }
  // The two differ in emptiness when just one was given. An empty value counts as not given.
  if (o.certFile.empty() != o.keyFile.empty()) return std::unexpected("--cert and --key go together");
  if (o.certDir.empty()) {
    std::error_code ec;
    // The error_code form does not throw. If the link cannot be read, ".certs" is relative to the
    // current directory instead of the directory of the binary.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    o.certDir = ec ? std::string(".certs") : (self.parent_path() / ".certs").string();
  }
  return o;
}

}  // namespace backendload
