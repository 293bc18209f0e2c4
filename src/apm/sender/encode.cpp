#include "apm/sender/encode.h"

#include <zlib.h>

#include <array>
#include <cstring>

namespace apm::sender {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes whole 3-byte groups; returns how many input bytes were consumed.
size_t EncodeGroups(std::string& out, const unsigned char* in, size_t n) {
  size_t groups = n / 3;
  size_t pos = out.size();
  out.resize(pos + groups * 4);
  char* o = out.data() + pos;
  for (size_t g = 0; g < groups; ++g, in += 3, o += 4) {
    uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  return groups * 3;
}

void EncodeTail(std::string& out, const unsigned char* in, size_t n) {
  if (n == 0) return;
  uint32_t v = uint32_t{in[0]} << 16;
  if (n == 2) v |= uint32_t{in[1]} << 8;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
}

}  // namespace

void AppendBase64(std::string& out, std::string_view data) {
  auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t used = EncodeGroups(out, p, data.size());
  EncodeTail(out, p + used, data.size() - used);
}

void EncodePayload(std::string& out, std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16: a gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  // OS "unknown", as the daemons' writer puts it; no name, no comment, time 0.
  gz_header header{};
  header.os = 255;
  deflateSetHeader(&zs, &header);
  out.reserve(out.size() + data.size() / 3 + 64);

  // Compressed bytes pass through this chunk; up to 2 bytes that do not fill a
  // Base64 group wait at its front for the next round.
  std::array<unsigned char, 64 * 1024> chunk;
  size_t carry = 0;
  // zlib counts input in 32 bits: larger data is fed in slices.
  const char* next = data.data();
  size_t remaining = data.size();
  auto feed = [&] {
    size_t slice = std::min<size_t>(remaining, size_t{1} << 30);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
    zs.avail_in = static_cast<uInt>(slice);
    next += slice;
    remaining -= slice;
  };
  feed();

  for (int flush : {Z_SYNC_FLUSH, Z_FINISH}) {
    for (;;) {
      if (zs.avail_in == 0 && remaining > 0) feed();
      const bool last = remaining == 0;
      zs.next_out = chunk.data() + carry;
      zs.avail_out = static_cast<uInt>(chunk.size() - carry);
      int rc = deflate(&zs, last ? flush : Z_NO_FLUSH);
      size_t have = chunk.size() - zs.avail_out;
      size_t used = EncodeGroups(out, chunk.data(), have);
      carry = have - used;
      std::memmove(chunk.data(), chunk.data() + used, carry);
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) break;
      // Output space left over means the flush (or this slice) is complete.
      if (last && zs.avail_in == 0 && zs.avail_out != 0) break;
    }
  }
  EncodeTail(out, chunk.data(), carry);
  deflateEnd(&zs);
}

}  // namespace apm::sender
