// The fields of a multipart/form-data body, split as the Python backend
// simulator splits them: at every CRLF "--" boundary, up to the closing
// delimiter, each part's header ending at its first blank line. Views into
// the body; nothing is copied.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backendload {

struct FormField {
  std::optional<std::string> name;  // the name="..." as sent (escapes kept), UTF-8 with U+FFFD for bad bytes
  std::string_view value;
};

// nullopt when the Content-Type is no multipart/form-data with a boundary.
std::optional<std::vector<FormField>> SplitForm(std::string_view contentType, std::string_view body);

// The boundary named by a Content-Type, when it is multipart/form-data.
std::optional<std::string_view> FormBoundary(std::string_view contentType);

}  // namespace backendload
