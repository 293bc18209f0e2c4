/*
 * Masks an API key by trying one shared pattern first, then falling back to the key's length alone
 * when that does not match.
 */
#include "apm/application/application.h"

#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

namespace apm::application {
namespace {

const RE2& prefixedApiKeyRegex() {
  // Compiled once, read-only afterwards; RE2 matching is thread-safe.
  static const RE2* const re = [] {
    // Never deleted, so a call during process exit still finds a live pattern.
    auto* r = new RE2(
        "^(?P<checksummed>(?P<prefix>zq_(?P<type>[A-Z]))(?P<random>[A-Za-z0-9]{22}))"
        "(?P<checksum>[0-9a-f]{6})$");
    if (!r->ok()) {
      std::fprintf(stderr, "api key pattern does not compile: %s\n", r->error().c_str());
      std::abort();
    }
    return r;
  }();
  return *re;
}

}  // namespace

std::string AnonymizeApiKey(std::string_view apiKey) {
  const RE2& re = prefixedApiKeyRegex();
  const int prefixGroup = re.NamedCapturingGroups().at("prefix");
  const int checksumGroup = re.NamedCapturingGroups().at("checksum");
  // Slot 0 is the whole match and the pattern has five groups, so the checksum, the fifth, needs
  // all six slots.
  re2::StringPiece groups[6];
  if (re.Match(re2::StringPiece(apiKey.data(), apiKey.size()), 0, apiKey.size(), RE2::ANCHOR_BOTH, groups, 6)) {
    const re2::StringPiece prefix = groups[prefixGroup];
    const re2::StringPiece checksum = groups[checksumGroup];
    std::string out(prefix.data(), prefix.size());
    out += "***";
    out.append(checksum.data(), checksum.size());
    return out;
  }
  const std::size_t n = apiKey.size();
  if (n == 0) return "API_KEY_MISSING";
  if (n < 16) return "API_KEY_TOO_SHORT";
  // A 32-byte prefixed key with an uppercase checksum misses the pattern and lands here; n is at
  // least 16, so n - 6 cannot wrap.
  if (n <= 32) return "***" + std::string(apiKey.substr(n - 6));
  return "API_KEY_TOO_LONG";
}

}  // namespace apm::application
