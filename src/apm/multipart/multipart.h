// Multipart bodies (RFC 2046, RFC 7578): a whole-form reader with fixed
// memory limits, a streaming part reader over a body held in memory, and a
// writer with random boundaries. The reading rules are deliberately lenient in
// the same places as the daemons' own HTTP stack (LF-only lines, empty parts
// without a preceding line break, quoted-printable parts decoded on read), so
// that every body a daemon produces is read the same way here.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace apm::multipart {

enum class MultipartErrc {
  NotMultipart,     // Content-Type missing, not multipart, or unparsable
  MissingBoundary,  // multipart Content-Type without a boundary parameter
  Malformed,        // body does not follow the multipart syntax
  TooLarge,         // part count, header count or memory budget exceeded
  BadEncoding,      // a quoted-printable part does not decode
  BadQuery,         // URL query is not valid form data
};

struct MultipartError {
  MultipartErrc code;
  std::string message;  // text for log lines and error answers
};

// MIME headers of one part. Keys are canonicalised ("content-type" becomes
// "Content-Type"); each key keeps its values in arrival order.
class MimeHeader {
 public:
  // The first value of key (matched without regard to case), empty if absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  const std::map<std::string, std::vector<std::string>>& All() const { return map_; }

 private:
  std::map<std::string, std::vector<std::string>> map_;
};

struct MediaType {
  std::string type;                           // lower case, "multipart/form-data"
  std::map<std::string, std::string> params;  // keys lower case
};

// Parses a Content-Type or Content-Disposition value: a type (token or
// token/token), then ";"-separated parameters, with RFC 2231 continuations and
// charset-encoded values.
std::expected<MediaType, MultipartError> ParseMediaType(std::string_view v);

// One part of a multipart body, as handed out by MultipartReader::NextPart.
class Part {
 public:
  const MimeHeader& Header() const { return header_; }
  // The "name" parameter when the Content-Disposition type is form-data, else "".
  std::string FormName() const;
  // The base name of the "filename" parameter of the Content-Disposition, or "".
  std::string FileName() const;
  // The whole content, decoded when the part was sent quoted-printable.
  // Fails when the body ends inside the part or the encoding is broken.
  std::expected<std::string, MultipartError> ReadAll() const;
  // ReadAll into the end of out, without a copy of its own. On failure out
  // may hold part of the content.
  std::expected<void, MultipartError> AppendTo(std::string& out) const;
  // Size of the part's bytes as sent (before any decoding).
  size_t RawSize() const { return raw_.size(); }

 private:
  friend class MultipartReader;
  MimeHeader header_;
  std::string_view raw_;  // the part's bytes inside the reader's body
  bool quoted_printable_ = false;
  std::optional<MultipartError> raw_error_;  // error met at the end of raw_
  std::string disposition_;
  std::map<std::string, std::string> disposition_params_;
};

// Streaming reader over a body held in memory. The body must outlive the
// reader and every Part it hands out.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string boundary);

  // Bytes of the whole body being read.
  size_t BodySize() const { return body_.size(); }

  // The next part; std::nullopt after the closing boundary. Parts are
  // independent views: reading one is not required before asking for the next.
  std::expected<std::optional<Part>, MultipartError> NextPart();

  // Header limits of the streaming reader (they mirror those of HTTP servers).
  static constexpr int64_t kMaxHeaderBytes = 10 << 20;
  static constexpr int64_t kMaxHeaders = 10000;

 private:
  friend std::expected<struct Form, MultipartError> ReadForm(MultipartReader&, int64_t);
  std::expected<std::optional<Part>, MultipartError> nextPart(int64_t max_header_bytes, int64_t max_headers);
  // Reads one line ending in '\n' (or the rest at the end); false when no
  // '\n' is within the look-ahead window of 4096 bytes.
  bool readLine(std::string_view& line, bool& at_eof, bool& too_long);
  std::expected<MimeHeader, MultipartError> readHeader(int64_t max_bytes, int64_t& max_headers);
  size_t scanPartEnd(size_t start, bool& found) const;

  std::string_view body_;
  size_t pos_ = 0;
  int parts_read_ = 0;
  std::string boundary_;
  std::string nl_ = "\r\n";
  std::string nl_dash_boundary_;    // nl + "--" + boundary
  std::string dash_boundary_;       // "--" + boundary
  std::string dash_boundary_dash_;  // "--" + boundary + "--"
};

struct FormFile {
  std::string filename;
  MimeHeader header;
  std::string content;
};

// A whole form read into memory.
struct Form {
  std::map<std::string, std::vector<std::string>> value;  // form fields
  std::map<std::string, std::vector<FormFile>> file;      // parts with a file name

  // The first value of a field, or nullopt when the field is absent.
  std::optional<std::string_view> FirstValue(std::string_view name) const;
};

// Reads a whole form. maxMemory bounds file parts held "in memory"; fields
// (names and values, 200 bytes more for each field) may take at most
// maxMemory + 10 MiB. More than 1000 parts fail. Parts without a form-data
// name are skipped; parts sent quoted-printable are decoded.
std::expected<Form, MultipartError> ReadForm(MultipartReader& reader, int64_t maxMemory);

inline constexpr int kMaxFormParts = 1000;

// A reader for a request with this Content-Type: "multipart/form-data", or
// also "multipart/mixed" when allowMixed, with a boundary parameter.
std::expected<MultipartReader, MultipartError> NewRequestMultipartReader(std::string_view contentType,
                                                                         std::string_view body, bool allowMixed);

// Parses a URL query as form data ("a=1&b=2", '+' for blank, %XX escapes).
// A semicolon or a malformed escape fails.
std::expected<std::vector<std::pair<std::string, std::string>>, MultipartError> ParseQuery(std::string_view query);

// Reads a request body as a multipart form with a memory budget: the query
// must be valid form data, the Content-Type multipart/form-data with a
// boundary, and the body within the limits of ReadForm.
std::expected<Form, MultipartError> ParseMultipartForm(std::string_view contentType, std::string_view rawQuery,
                                                       std::string_view body, int64_t maxMemory);

// Decodes quoted-printable text leniently (soft breaks "=\n" and "=\r\n",
// '=' not followed by two hex digits kept literally, bytes >= 0x80 accepted).
std::expected<std::string, MultipartError> DecodeQuotedPrintable(std::string_view in);

// Writes a multipart/form-data body into an in-memory buffer.
class MultipartWriter {
 public:
  // A fresh boundary: 30 random bytes as 60 lower-case hexadecimal digits.
  MultipartWriter();
  // For tests: a fixed boundary (1 to 70 characters of the RFC 2046 set).
  explicit MultipartWriter(std::string boundary);

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=..." (quoted when the boundary needs it).
  std::string FormDataContentType() const;

  // Starts a part with a single Content-Disposition header naming the field.
  void CreateFormField(std::string_view name);
  // Starts a part with a Content-Disposition naming field and file, and a
  // Content-Type of application/octet-stream.
  void CreateFormFile(std::string_view name, std::string_view filename);
  // Starts a part with the given headers (written sorted by key).
  void CreatePart(const std::vector<std::pair<std::string, std::string>>& headers);
  // Appends bytes to the current part.
  void Write(std::string_view bytes) { buf_.append(bytes); }
  // The body so far: what is appended to it belongs to the current part.
  // For writers that produce a part's bytes in place instead of copying them.
  std::string& Buffer() { return buf_; }
  // Writes the closing boundary. Nothing may be written afterwards.
  void Close();

  const std::string& Bytes() const { return buf_; }
  std::string Take() { return std::move(buf_); }

 private:
  std::string boundary_;
  std::string buf_;
  bool has_part_ = false;
};

// A fresh random boundary as MultipartWriter uses.
std::string RandomBoundary();

// Escapes a backslash or double quote in a quoted field or file name.
std::string EscapeQuotes(std::string_view s);

}  // namespace apm::multipart
