// Exact-path routing for any method: registered paths go to their handler,
// non-canonical paths are redirected (301) to their canonical form, anything
// else is answered 404 "404 page not found".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/http.h"

namespace net {

class Router {
 public:
  // Registers a handler for exactly this path, and where it runs.
  // Registration happens before serving starts; lookups afterwards are
  // read-only.
  void Handle(std::string path, Handler handler, HandlerRun run = HandlerRun::kPool);
  Response Serve(const Request& r) const;
  // Where the request's handler runs: the route's choice; the router's own
  // answers (404, redirect) are quick enough to make on the I/O thread.
  HandlerRun Classify(const Request& r) const;
  // As a Handler (the router must outlive it).
  Handler AsHandler() const {
    return [this](const Request& r) { return Serve(r); };
  }

 private:
  struct Route {
    Handler handler;
    HandlerRun run;
  };
  std::unordered_map<std::string, Route> routes_;
};

// The canonical form of a URL path: a leading slash, no doubled slashes, no
// "." or ".." segments; a trailing slash is kept.
std::string CleanPath(std::string_view p);

// True when CleanPath would return the path as it is (without building it).
bool IsCleanPath(std::string_view p);

// Lexical cleaning of a slash-separated path (".", ".." and "//" removed).
std::string PathClean(std::string_view p);

// A path escaped for a Location header.
std::string EscapePath(std::string_view p);

// Decodes %XX escapes of a request path; nullopt for a malformed escape.
std::optional<std::string> UnescapePath(std::string_view p);

// A request target (origin form) split at its first '?': Request::path
// decoded, Request::rawQuery as sent. nullopt for a malformed escape in the
// path.
struct PathAndQuery {
  std::string path;
  std::string rawQuery;
};
std::optional<PathAndQuery> SplitTarget(std::string_view target);

// An error answer: text/plain, nosniff, the message and a line feed.
Response ErrorResponse(std::string_view message, int status);

}  // namespace net
