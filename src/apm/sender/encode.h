// The per-application payload form: gzip, then padded standard Base64.
#pragma once

#include <string>
#include <string_view>

namespace apm::sender {

// Appends the data to `out` as one gzip member (no name, modification time 0,
// default level, a sync flush before the end) written through a padded
// standard Base64 encoder without line breaks. The compressed stream is
// encoded chunk by chunk straight into `out`.
void EncodePayload(std::string& out, std::string_view data);

// Appends padded standard Base64 of `data` to `out`.
void AppendBase64(std::string& out, std::string_view data);

}  // namespace apm::sender
