// Base64 and gzip: the wrapping of every per-application payload.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace apm::util {

// Standard alphabet (RFC 4648) with "=" padding.
std::string Base64Encode(std::string_view bytes);

// Standard alphabet with mandatory padding. Carriage returns and line feeds
// anywhere are skipped; any other byte outside the alphabet, missing or
// misplaced padding, or anything but line breaks after the padding fails with
// "illegal base64 data at input byte N".
std::expected<std::string, std::string> Base64Decode(std::string_view text);

// One gzip member (RFC 1952): no name, modification time 0, OS byte 255,
// default compression level, and a sync flush before the final block, so the
// output matches what the daemons' own writer produces in form.
std::string GzipCompress(std::string_view data);

// Appends Base64Encode(GzipCompress(data)) to `out`, byte for byte, without
// holding the compressed stream: each piece the compressor produces is
// Base64-encoded straight into `out`. The per-application payload form.
void AppendGzipBase64(std::string& out, std::string_view data);

// Upper bound for decompressed payloads: compression ratios of JSON stay far
// below this for real uploads, and it keeps a small hostile body from
// inflating into gigabytes.
inline constexpr size_t kMaxGunzipSize = size_t{256} << 20;

// The result of decompressing a gzip stream: every byte that could be
// decompressed and, when the stream did not end cleanly (invalid header,
// corrupt data, wrong checksum or length, truncation, garbage after a member,
// output beyond the limit), the error. Concatenated members are read in turn.
struct GunzipResult {
  std::string data;
  std::optional<std::string> error;
};

// Decompresses the whole stream. Callers that need only a prefix (the first
// JSON value of the stream) may use `data` despite an error; callers that need
// the whole stream treat an error as failure.
GunzipResult Gunzip(std::string_view gz, size_t maxOutput = kMaxGunzipSize);

}  // namespace apm::util
