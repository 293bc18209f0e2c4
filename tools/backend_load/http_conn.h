// One client connection of the simulator, served by its own thread with
// blocking reads and writes: HTTP/1.1 over TLS or plain TCP. A thread per
// connection is what lets one request sleep (delay) or hold its connection
// (hang) while the others go on, and what lets an answer end in any way a
// failing backend ends it: a TCP reset, a close without answer, bytes that
// are no HTTP.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace backendload {

struct HttpRequest {
  std::string method;
  std::string target;   // as sent
  std::string path;     // target up to its first '?'
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keepAlive = true;

  // The first value of the header (name without regard to case), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

class HttpConn {
 public:
  // Takes the socket; ssl (may be null: plain) is set up on it and not yet
  // handshaken.
  HttpConn(int fd, SSL* ssl);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // The TLS handshake, within the limit; true for plain connections.
  bool Handshake(std::chrono::milliseconds limit);

  enum class Read { kRequest, kClosed, kBad };
  // Reads the next request. kBad leaves an error status in badStatus().
  Read Next(HttpRequest& req);
  int badStatus() const { return badStatus_; }

  // Writes a whole answer; false when the client is gone.
  bool Respond(int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
               bool keepAlive);
  // Writes bytes as they are (through TLS when there is TLS).
  bool WriteRaw(std::string_view bytes);
  // "HTTP/1.1 100 Continue" for a client that waits for it.
  bool Continue();

  // Ends the connection: with a TCP reset; or with a FIN and no TLS
  // close_notify, as a server that drops a request does.
  void Reset();
  void Close();
  // Holds the connection until the client closes it or the limit passes
  // (whatever the client sends meanwhile is read and dropped).
  void WaitUntilGone(std::chrono::steady_clock::duration limit);

 private:
  // Reads once into buf_ after end_; 0 at EOF, -1 on error.
  long Fill(size_t want);
  long ReadSome(char* p, size_t n);
  bool ReadBody(HttpRequest& req, size_t length);
  bool ReadChunked(HttpRequest& req);
  bool ReadLine(std::string& line, size_t limit);

  int fd_;
  SSL* ssl_;
  std::string buf_;  // bytes read and not yet used: from pos_ to end_
  size_t pos_ = 0;
  size_t end_ = 0;
  int badStatus_ = 0;
};

// The reason phrase Python's http.server sends with a status ("" when it
// knows none).
std::string_view ReasonPhrase(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT" for now.
std::string HttpDate();

}  // namespace backendload
