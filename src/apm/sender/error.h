// Error values of the backend transport.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace apm::sender {

// One error value for every failure the sender hands back. Callers test the
// kind: an HttpError carries the 4xx status, a RequestError is what the retry
// buffer retries, anything else is final.
class Error {
 public:
  enum class Kind {
    kPlain,    // a final failure: dry run, URL that does not parse, unreadable answer, ...
    kHttp,     // the backend answered 400-499; StatusCode() and Path() are set
    kRequest,  // no answer at all, or an answer of 500 and above
  };

  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  bool IsHttpError() const { return kind_ == Kind::kHttp; }
  bool IsRequestError() const { return kind_ == Kind::kRequest; }
  const std::string& Text() const { return text_; }

  // HttpError fields.
  int StatusCode() const { return status_code_; }
  const std::string& Path() const { return path_; }

  // True when the failure reported itself as a time-out (a transport failure
  // that was not retried by the in-request retries).
  bool Timeout() const { return timeout_; }

  // RequestError: the underlying failure, or null for a 5xx answer.
  const Error* Original() const { return original_.get(); }

  static Error Http(int status, std::string path);
  static Error Transport(std::string text, bool timeout);

  friend Error NewRequestError(Error original);
  friend Error ServerStatusError(int status, std::string path);

 private:
  Kind kind_ = Kind::kPlain;
  std::string text_;
  int status_code_ = 0;
  std::string path_;
  bool timeout_ = false;
  std::shared_ptr<const Error> original_;
};

// A RequestError wrapping `original`; its text is the original's text.
Error NewRequestError(Error original);

// The RequestError of an answer with status 500 or above: it wraps no
// underlying failure and reads "HTTP Error Status Code <n> at path <p>".
Error ServerStatusError(int status, std::string path);

}  // namespace apm::sender
