/*
 * Keeps header fields as a flat list searched from the front, and supplies what goes with a
 * response body: a guessed Content-Type, a reason phrase and a date text. Finish joins the two
 * halves, asking Has for a Content-Type and storing DetectContentType's guess through Set when
 * there is none. StatusText and HttpDateNow work on their own. The only state kept between calls
 * is HttpDateNow's per-thread cache.
 */
#include "net/http.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/ascii.h"

namespace net {

// The view points into fields_, so it must not be used after the headers change. A field present
// with an empty value also gives ""; Has tells the two apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (base::EqualsIgnoreCase(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (base::EqualsIgnoreCase(k, name)) return true;
  return false;
}

// Removing first leaves a single field of that name, and moves it to the end of the order.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualsIgnoreCase(f.first, name); });
}

// An empty body gets no type, and a Content-Type the handler set to "" still counts as set.
void Response::Finish() {
  if (!body.empty() && !header.Has("Content-Type")) header.Set("Content-Type", DetectContentType(body));
}

std::string DetectContentType(std::string_view body) {
  std::string_view data = body.substr(0, 512);
  // strchr also finds the string's own terminator, so a NUL byte needs its own test or it would be
  // skipped as whitespace.
  size_t ws = 0;
  while (ws < data.size() && std::strchr("\t\n\x0c\r ", data[ws]) && data[ws] != '\0') ++ws;
  std::string_view t = data.substr(ws);
  auto html_sig = [&](std::string_view sig) {
    if (t.size() < sig.size() + 1) return false;
    if (!base::EqualsIgnoreCase(t.substr(0, sig.size()), sig)) return false;
    // The byte after the tag must end it: "<B" matches "<b>" but not "<body>", which "<BODY"
    // catches.
    char c = t[sig.size()];
    return c == ' ' || c == '>';
  };
  for (std::string_view sig : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                               "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"})
    if (html_sig(sig)) return "text/html; charset=utf-8";
  if (t.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  // Binary signatures are compared from the first byte, without skipping whitespace.
  if (data.substr(0, 5) == "%PDF-") return "application/pdf";
  if (data.size() >= 3 && data.substr(0, 3) == std::string_view("\x1f\x8b\x08", 3)) return "application/x-gzip";
  if (data.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return "application/zip";
  // Unsigned, so that UTF-8 bytes from 0x80 up pass as text; tab, line breaks, form feed and
  // escape (0x1b) pass too.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string_view StatusText(int status) {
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
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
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
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 499:
      return "";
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
    default:
      return "";
  }
}

std::string HttpDateNow() {
  // Per thread, so the cache needs no lock.
  thread_local std::time_t cached_sec = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_sec || cached.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_sec = now;
  }
  return cached;
}

}  // namespace net
