#include "field_codec.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace backendload {
namespace {

constexpr uint32_t kBad = 0x80000000u;

// Each character's six bits already shifted into their place in a group of
// four, so that a group is four lookups and three ORs; kBad for characters
// outside the alphabet ('=' included).
struct Tables {
  std::array<uint32_t, 256> shifted[4];
  std::array<uint8_t, 256> value;  // 64 and up: not in the alphabet
  Tables() {
    value.fill(64);
    for (auto& t : shifted) t.fill(kBad);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint32_t v = 0; v < 64; ++v) {
      const auto c = static_cast<unsigned char>(alphabet[v]);
      value[c] = static_cast<uint8_t>(v);
      shifted[0][c] = v << 18;
      shifted[1][c] = v << 12;
      shifted[2][c] = v << 6;
      shifted[3][c] = v;
    }
  }
};

const Tables& T() {
  static const Tables t;
  return t;
}

}  // namespace

std::optional<std::string> DecodeBase64Strict(std::string_view in, std::string& out) {
  const Tables& t = T();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  out.resize((n + 3) / 4 * 3);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (n > 0 && p[0] == '=') return "Leading padding not allowed";
  // Whole groups of four alphabet characters; the first group with anything
  // else in it is left to the exact reading below.
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint32_t v = t.shifted[0][p[i]] | t.shifted[1][p[i + 1]] | t.shifted[2][p[i + 2]] | t.shifted[3][p[i + 3]];
    if (v & kBad) break;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
    o += 3;
  }
  // The rest, character by character, as binascii.a2b_base64 reads it in
  // strict mode: padding ends the data once it completes a group, and
  // nothing may follow it.
  int quad = 0, pads = 0;
  bool padding = false;
  unsigned left = 0;
  size_t dataChars = i;
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == '=') {
      padding = true;
      if (quad >= 2 && quad + ++pads >= 4) {
        if (i + 1 < n) return "Excess data after padding";
        quad = 0;
        break;
      }
      continue;
    }
    const unsigned v = t.value[c];
    if (v >= 64) return "Only base64 data is allowed";
    if (padding) return "Discontinuous padding not allowed";
    pads = 0;
    ++dataChars;
    switch (quad) {
      case 0:
        quad = 1;
        left = v;
        break;
      case 1:
        quad = 2;
        *o++ = static_cast<unsigned char>((left << 2) | (v >> 4));
        left = v & 0x0F;
        break;
      case 2:
        quad = 3;
        *o++ = static_cast<unsigned char>((left << 4) | (v >> 2));
        left = v & 0x03;
        break;
      default:
        quad = 0;
        *o++ = static_cast<unsigned char>((left << 6) | v);
        left = 0;
    }
  }
  if (quad == 1)
    return "Invalid base64-encoded string: number of data characters (" + std::to_string(dataChars) +
           ") cannot be 1 more than a multiple of 4";
  if (quad != 0) return "Incorrect padding";
  out.resize(static_cast<size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
  return std::nullopt;
}

Gunzipper::Gunzipper() : d_(libdeflate_alloc_decompressor()) {}

Gunzipper::~Gunzipper() {
  libdeflate_free_decompressor(d_);
  std::free(buf_);
}

std::optional<std::string> Gunzipper::Decompress(std::string_view in, size_t padding, size_t maxOut) {
  size_ = 0;
  if (!d_) return "no decompressor";
  if (in.size() < 18 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b)
    return "not gzip: incorrect header check";
  // The trailer's length (modulo 2^32) is right when nothing follows the
  // member; a member is never more than 1032 times its compressed size.
  uint32_t isize = 0;
  std::memcpy(&isize, in.data() + in.size() - 4, 4);
  const size_t bound = in.size() * 1032;
  size_t want = isize < bound ? std::max<size_t>(isize, 64) : in.size() * 8;
  for (;;) {
    if (want > maxOut) want = maxOut;
    if (cap_ < want + padding) {
      std::free(buf_);
      cap_ = want + padding;
      buf_ = static_cast<char*>(std::malloc(cap_));
      if (!buf_) {
        cap_ = 0;
        return "out of memory";
      }
    }
    size_t inUsed = 0, outUsed = 0;
    const libdeflate_result r =
        libdeflate_gzip_decompress_ex(d_, in.data(), in.size(), buf_, cap_ - padding, &inUsed, &outUsed);
    if (r == LIBDEFLATE_SUCCESS) {
      size_ = outUsed;
      std::memset(buf_ + size_, 0, padding);
      return std::nullopt;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return "not gzip: invalid or truncated data";
    if (cap_ - padding >= maxOut) return "not gzip: more than " + std::to_string(maxOut) + " bytes";
    want = (cap_ - padding) * 2;
  }
}

}  // namespace backendload
