// JSON text as Python's json.dumps writes it with its defaults (", " and ": "
// between items, every character outside printable ASCII escaped, floats as
// repr() gives them), so that answers compare byte for byte with the Python
// backend simulator's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace backendload {

// Appends s (UTF-8; invalid sequences are written as U+FFFD) as a quoted
// JSON string with json.dumps' escapes.
void AppendPyString(std::string& out, std::string_view s);

// repr() of a float as json.dumps writes it: "1.0", "0.0001", "1e-05",
// "1e+16", "NaN", "Infinity".
std::string PyFloatRepr(double d);

// Python's bytes.decode("utf-8", "replace"): every maximal invalid
// subsequence becomes U+FFFD.
std::string Utf8Replace(std::string_view bytes);

// Streams one JSON value; the caller keeps the nesting right.
class PyJsonWriter {
 public:
  explicit PyJsonWriter(std::string& out) : out_(out) {}
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Float(double v);
  void Bool(bool v);
  void Null();
  // Text that is already one JSON value.
  void Raw(std::string_view json);

 private:
  void Open(char c);
  void Close(char c);
  void Item();
  std::string& out_;
  bool first_ = true;
  bool afterKey_ = false;
};

}  // namespace backendload
