/*
 * Builds the sender's error values, setting the kind that tells callers whether a failure is final
 * or may be retried, and the fields that go with it.
 */
#include "apm/sender/error.h"

#include <fmt/format.h>

namespace apm::sender {

Error Error::Http(int status, std::string path) {
  Error e(fmt::format("HTTP Error Status Code {} at path {}", status, path));
  e.kind_ = Kind::kHttp;
  e.status_code_ = status;
  e.path_ = std::move(path);
  return e;
}

Error Error::Transport(std::string text, bool timeout) {
  Error e(std::move(text));
  e.timeout_ = timeout;
  return e;
}

Error NewRequestError(Error original) {
  Error e(original.Text());
  e.kind_ = Error::Kind::kRequest;
  e.timeout_ = original.Timeout();
  // Comes last because it moves the original away, while the lines above still read its text and
  // time-out flag.
  e.original_ = std::make_shared<const Error>(std::move(original));
  return e;
}

Error ServerStatusError(int status, std::string path) {
  Error e(fmt::format("HTTP Error Status Code {} at path {}", status, path));
  e.kind_ = Error::Kind::kRequest;
  e.status_code_ = status;
  e.path_ = std::move(path);
  return e;
}

}  // namespace apm::sender
