/*
 * Reads HTTP requests from a blocking socket or TLS session and writes the answers back. Next
 * drives the reading: ReadLine takes lines out of buf_, Fill tops that buffer up through ReadSome,
 * and ReadBody uses up what is buffered before it reads from the connection straight into the
 * body. A refused request leaves its status in badStatus_, which Next clears at its start; a
 * failed read with badStatus_ still 0 means that the connection ended. Respond and Continue both
 * send through WriteRaw. For TLS, Handshake comes before the first request, and Close or Reset
 * ends the use of descriptor and session together.
 */
#include "http_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "base/ascii.h"

namespace backendload {
namespace {

// What Python's http.server accepts.
constexpr size_t kMaxLine = 65536;
constexpr int kMaxHeaders = 100;
// 256 MiB, for a declared length as well as for the sum of the chunks; a longer body is refused
// with 413.
constexpr size_t kMaxBody = size_t{256} << 20;
// Both the least free space Fill offers to a read and the amount of used bytes above which it
// moves the rest to the front.
constexpr size_t kReadChunk = 64 * 1024;

// The bound is written as a sum because hay.size() - needle.size() would wrap around when hay is
// the shorter one.
bool ContainsNoCase(std::string_view hay, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (base::EqualsIgnoreCase(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 1500 ms becomes 1 s and 500000 us. The limit holds for each socket read or write by itself, and
// a limit of zero means no timeout to the kernel.
void SetTimeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// The view points into headers, so it is valid until the request is changed or passed to Next
// again. A header that is present but empty gives an empty view, not nullopt.
std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualsIgnoreCase(k, name)) return std::string_view(v);
  return std::nullopt;
}

// SSL_set_fd does not hand the descriptor over to the session, so Close and Reset close the one
// and free the other themselves.
HttpConn::HttpConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {
  if (ssl_) SSL_set_fd(ssl_, fd_);
}

HttpConn::~HttpConn() { Close(); }

bool HttpConn::Handshake(std::chrono::milliseconds limit) {
  if (!ssl_) return true;
  SetTimeouts(fd_, limit);
  const bool ok = SSL_accept(ssl_) == 1;
  // Back to no timeout: later reads wait as long as the client stays silent, which an idle
  // keep-alive connection needs.
  SetTimeouts(fd_, std::chrono::milliseconds(0));
  return ok;
}

long HttpConn::ReadSome(char* p, size_t n) {
  if (fd_ < 0) return -1;
  if (ssl_) {
    // SSL_read takes an int, so the size is capped at 2^30; a larger read is finished by the loop
    // in ReadBody.
    const int want = static_cast<int>(std::min<size_t>(n, 1 << 30));
    const int r = SSL_read(ssl_, p, want);
    if (r > 0) return r;
    const int err = SSL_get_error(ssl_, r);
    // A close_notify from the client is the clean end and gives 0. Other failures, a timeout in
    // the socket included, give -1; the callers here stop on both.
    return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  for (;;) {
    const ssize_t r = ::recv(fd_, p, n, 0);
    if (r >= 0) return static_cast<long>(r);
    // A signal that interrupts recv is no error of the connection, so the read is tried again.
    if (errno != EINTR) return -1;
  }
}

// May move the unread bytes and reallocate buf_, so offsets and pointers into it taken before the
// call no longer hold; ReadLine searches again from pos_ for that reason.
long HttpConn::Fill(size_t want) {
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (pos_ > kReadChunk) {
    // With pos_ 70000 and end_ 70010, ten bytes move to the front and end_ becomes 10. Waiting for
    // more than 64 KiB of used bytes keeps these copies rare when many short lines are read.
    std::copy(buf_.data() + pos_, buf_.data() + end_, buf_.data());
    end_ -= pos_;
    pos_ = 0;
  }
  // The buffer only grows: its bytes past end_ are read into, never cleared.
  want = std::max(want, kReadChunk);
  if (buf_.size() - end_ < want) buf_.resize(end_ + want);
  const long r = ReadSome(buf_.data() + end_, buf_.size() - end_);
  if (r > 0) end_ += static_cast<size_t>(r);
  return r;
}

// False when the connection ended first, or (badStatus_ set) the line is longer than limit.
bool HttpConn::ReadLine(std::string& line, size_t limit) {
  for (;;) {
    // The view stops at end_, since buf_ beyond it holds leftovers of earlier reads that could
    // contain a newline.
    const size_t nl = std::string_view(buf_.data(), end_).find('\n', pos_);
    if (nl != std::string::npos) {
      // The length counts a trailing CR but not the LF. pos_ stays where it is on refusal, so the
      // line is not consumed.
      if (nl - pos_ > limit) {
        badStatus_ = 431;
        return false;
      }
      size_t end = nl;
      // A bare LF ends a line as well as CRLF does; one CR at most is removed.
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      line.assign(buf_, pos_, end - pos_);
      pos_ = nl + 1;
      return true;
    }
    // Checked before more is read, so a client that sends no newline cannot make the buffer grow
    // without end.
    if (end_ - pos_ > limit) {
      badStatus_ = 431;
      return false;
    }
    if (Fill(kReadChunk) <= 0) return false;
  }
}

// Appends length bytes to req.body and keeps what is there, which lets ReadChunked call it once
// for each chunk. On a short read it returns false and the body keeps the bytes that arrived.
bool HttpConn::ReadBody(HttpRequest& req, size_t length) {
  const size_t start = req.body.size();
  bool whole = true;
  // Read straight into the body, which is not cleared first.
  req.body.resize_and_overwrite(start + length, [&](char* p, size_t) {
    // Buffered bytes come first in the stream. With length 10 and 4 bytes buffered, those 4 are
    // copied and ReadSome is asked for 6. Asking for no more than the rest leaves the next request
    // on the connection untouched.
    size_t have = std::min(length, end_ - pos_);
    std::copy_n(buf_.data() + pos_, have, p + start);
    pos_ += have;
    while (have < length) {
      const long r = ReadSome(p + start + have, length - have);
      if (r <= 0) {
        whole = false;
        break;
      }
      have += static_cast<size_t>(r);
    }
    // The returned count becomes the size of the string, so bytes that were never filled in do not
    // become part of the body.
    return start + have;
  });
  return whole;
}

bool HttpConn::ReadChunked(HttpRequest& req) {
  std::string line;
  for (;;) {
    if (!ReadLine(line, kMaxLine)) return false;
    size_t size = 0;
    const auto semi = line.find(';');
    // Drops a chunk extension: "1A;name=x" leaves "1A", which is 26 bytes. Without a semicolon,
    // semi is npos and substr keeps the whole line.
    const std::string_view hex = Trim(std::string_view(line).substr(0, semi));
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
    // The whole text has to be hexadecimal: "1G" stops the parser before its end and is refused,
    // as is a number too large for size_t.
    if (hex.empty() || ec != std::errc() || p != hex.data() + hex.size()) {
      badStatus_ = 400;
      return false;
    }
    // The chunk of size 0 ends the data; the trailer and its blank line still have to be read, or
    // they would be taken for the next request.
    if (size == 0) break;
    if (req.body.size() + size > kMaxBody) {
      badStatus_ = 413;
      return false;
    }
    if (!ReadBody(req, size)) return false;
    if (!ReadLine(line, kMaxLine)) return false;  // the CRLF after the data
  }
  // Trailer fields, dropped, up to the blank line.
  for (int n = 0; n <= kMaxHeaders; ++n) {
    if (!ReadLine(line, kMaxLine)) return false;
    if (line.empty()) return true;
  }
  badStatus_ = 431;
  return false;
}

// Fills req anew and returns after its body has been read whole. After kBad the position may be in
// the middle of a request, for example before an unread body, so the connection is not fit for
// another Next.
HttpConn::Read HttpConn::Next(HttpRequest& req) {
  req.method.clear();
  req.target.clear();
  req.path.clear();
  req.headers.clear();
  req.body.clear();
  badStatus_ = 0;
  std::string line;
  // Blank lines before a request line are skipped, as http.server does.
  do {
    if (!ReadLine(line, kMaxLine)) {
      if (!badStatus_) return Read::kClosed;
      // ReadLine reports a long line as 431, which is the status for header fields; for the
      // request line it is replaced by 414.
      badStatus_ = 414;
      return Read::kBad;
    }
  } while (line.empty());
  const size_t sp1 = line.find(' ');
  // Exactly two spaces are accepted. With one space or none sp2 is npos, and a third space is
  // looked for after sp2.
  const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) {
    badStatus_ = 400;
    return Read::kBad;
  }
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  if (req.method.empty() || req.target.empty() || (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")) {
    // "HTTP/2.0" gets 505, while a last word that does not begin with "HTTP/" gets 400.
    badStatus_ = req.version.starts_with("HTTP/") ? 505 : 400;
    return Read::kBad;
  }
  req.path = req.target.substr(0, req.target.find('?'));
  for (int n = 0;; ++n) {
    if (!ReadLine(line, kMaxLine)) {
      // An end of the connection inside the headers counts as a bad request, unlike an end before
      // the request line, which is kClosed.
      if (!badStatus_) badStatus_ = 400;
      return Read::kBad;
    }
    if (line.empty()) break;
    // Tested after the blank line, so 100 lines and then the blank one pass, and the 101st header
    // line is refused. Continuation lines count too.
    if (n >= kMaxHeaders) {
      badStatus_ = 431;
      return Read::kBad;
    }
    // A line that begins with a blank continues the previous header: "a" followed by "  b" gives
    // "a b".
    if ((line[0] == ' ' || line[0] == '\t') && !req.headers.empty()) {
      req.headers.back().second += ' ';
      req.headers.back().second += Trim(line);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      badStatus_ = 400;
      return Read::kBad;
    }
    std::string_view value(line);
    value.remove_prefix(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    req.headers.emplace_back(line.substr(0, colon), std::string(value));
  }
  const bool http11 = req.version == "HTTP/1.1";
  req.keepAlive = http11;
  if (auto c = req.Header("Connection")) {
    // The whole value is compared, so a list such as "keep-alive, Upgrade" matches neither word
    // and leaves the default of the version.
    if (base::EqualsIgnoreCase(Trim(*c), "close")) req.keepAlive = false;
    if (base::EqualsIgnoreCase(Trim(*c), "keep-alive")) req.keepAlive = true;
  }
  // Has to happen before the body is read: a client that waits for the 100 would hold its body
  // back while this side waits for it.
  if (auto expect = req.Header("Expect"); http11 && expect && base::EqualsIgnoreCase(Trim(*expect), "100-continue")) {
    if (!Continue()) return Read::kClosed;
  }
  // Looked at before Content-Length, which is therefore ignored when both are present. With
  // neither header the body stays empty.
  if (auto te = req.Header("Transfer-Encoding"); te && ContainsNoCase(*te, "chunked")) {
    if (!ReadChunked(req)) return badStatus_ ? Read::kBad : Read::kClosed;
    return Read::kRequest;
  }
  if (auto cl = req.Header("Content-Length")) {
    const std::string_view text = Trim(*cl);
    size_t length = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    // Signs are refused, since from_chars takes none for an unsigned type other than as an error,
    // and so is "12abc", where p stops early.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
      badStatus_ = 400;
      return Read::kBad;
    }
    if (length > kMaxBody) {
      badStatus_ = 413;
      return Read::kBad;
    }
    if (!ReadBody(req, length)) return Read::kClosed;
  }
  return Read::kRequest;
}

// Loops because a write may take just a part of the bytes. False can mean that some of them were
// sent already.
bool HttpConn::WriteRaw(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    if (ssl_) {
      const int n = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30));
      const int r = SSL_write(ssl_, bytes.data(), n);
      if (r <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(r));
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an error. SSL_write has no such
      // flag, so the TLS branch relies on main ignoring SIGPIPE.
      const ssize_t r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(r));
    }
  }
  return true;
}

bool HttpConn::Continue() { return WriteRaw("HTTP/1.1 100 Continue\r\n\r\n"); }

// Builds head and body in one string and sends it with one WriteRaw. Content-Length is added here,
// so headers should not bring their own. keepAlive just decides the header; closing the connection
// is left to the caller.
bool HttpConn::Respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body, bool keepAlive) {
  std::string out;
  out.reserve(256 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += ReasonPhrase(status);
  out += "\r\nServer: backend-load\r\nDate: ";
  out += HttpDate();
  out += "\r\n";
  for (const auto& [k, v] : headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(body.size());
  // The CRLF stands in front because the Content-Length line is still open; the next line ends
  // whichever header came last.
  if (!keepAlive) out += "\r\nConnection: close";
  out += "\r\n\r\n";
  out += body;
  return WriteRaw(out);
}

void HttpConn::Reset() {
  if (fd_ < 0) return;
  // Linger 0: close() sends RST at once instead of FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Marks the connection as ended: a later Close, also the one from the destructor, returns at
  // once, and reads and writes fail instead of using a descriptor number that may belong to
  // another connection by then.
  fd_ = -1;
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
}

void HttpConn::Close() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  ::close(fd_);
  fd_ = -1;
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
}

// Leaves the descriptor non-blocking and does not close it, so Close or Reset is what should
// follow.
void HttpConn::WaitUntilGone(std::chrono::steady_clock::duration limit) {
  if (fd_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  char scratch[4096];
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto wait = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(200));
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    // Covers a timeout of poll and an interrupted one; the deadline is checked at the top of the
    // loop.
    if (ready <= 0) continue;
    if (ssl_) {
      const int r = SSL_read(ssl_, scratch, sizeof scratch);
      if (r > 0) continue;
      const int err = SSL_get_error(ssl_, r);
      // Readable bytes need not make up a whole TLS record, so SSL_read may ask for more without
      // the client having gone.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
      return;
    }
    const ssize_t r = ::recv(fd_, scratch, sizeof scratch, 0);
    if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EINTR))) continue;
    return;
  }
}

// The views point to literals and stay valid. For an unknown status Respond writes the empty
// phrase after the space, as in "HTTP/1.1 599 ".
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a Teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Uses gmtime_r with its own tm because connections run on separate threads and gmtime shares one
// static result. The day and month names follow the C locale of the process.
std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace backendload
