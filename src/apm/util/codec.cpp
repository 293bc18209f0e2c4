#include "apm/util/codec.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

namespace apm::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

std::unexpected<std::string> Illegal(size_t at) {
  return std::unexpected(fmt::format("illegal base64 data at input byte {}", at));
}

bool IsLineBreak(uint8_t c) { return c == '\n' || c == '\r'; }

// Deflate cannot expand data by more than this factor, so a trailer that
// claims more is not a single clean member.
constexpr size_t kMaxDeflateRatio = 1032;

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* ThreadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
  return d.get();
}

std::string InflateError(const z_stream& zs, size_t offset, bool headerDone) {
  std::string_view msg = zs.msg ? zs.msg : "";
  if (!headerDone || msg == "incorrect header check" || msg == "unknown compression method" ||
      msg == "unknown header flags set" || msg == "header crc mismatch") {
    return "gzip: invalid header";
  }
  if (msg == "incorrect data check" || msg == "incorrect length check") return "gzip: invalid checksum";
  return fmt::format("flate: corrupt input before offset {}", offset);
}

// zlib streaming: slower than libdeflate but yields every byte up to the
// point of failure and reads concatenated members one after another.
GunzipResult InflateStream(std::string_view gz, size_t maxOutput) {
  maxOutput = std::min(maxOutput, std::numeric_limits<size_t>::max() / 4);  // room for the +1 and doubling below
  GunzipResult r;
  if (gz.empty()) {
    r.error = "EOF";
    return r;
  }
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    r.error = "gzip: out of memory";
    return r;
  }
  std::string& out = r.data;
  size_t produced = 0;
  size_t pos = 0;
  out.resize(std::min(maxOutput + 1, std::max<size_t>(gz.size() * 4, 64 << 10)));
  while (!r.error) {
    const size_t memberStart = pos;
    gz_header header{};
    inflateGetHeader(&zs, &header);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + pos));
    zs.avail_in = static_cast<uInt>(std::min<size_t>(gz.size() - pos, UINT_MAX));
    const size_t inBefore = zs.total_in;
    for (;;) {
      if (produced == out.size()) {
        if (out.size() > maxOutput) {
          r.error = fmt::format("gzip: decompressed data exceeds {} bytes", maxOutput);
          break;
        }
        out.resize(std::min(maxOutput + 1, out.size() * 2));
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
      const size_t room = zs.avail_out;
      const int ret = inflate(&zs, Z_NO_FLUSH);
      produced += room - zs.avail_out;
      if (ret == Z_STREAM_END) break;
      if (ret == Z_OK) continue;
      if (ret == Z_BUF_ERROR && zs.avail_out == 0) continue;  // needs more room
      if (ret == Z_BUF_ERROR) {
        r.error = "unexpected EOF";
      } else if (ret == Z_DATA_ERROR) {
        r.error = InflateError(zs, memberStart + (zs.total_in - inBefore), header.done != 0);
      } else {
        r.error = "gzip: out of memory";
      }
      break;
    }
    if (r.error) break;
    if (produced > maxOutput) {
      r.error = fmt::format("gzip: decompressed data exceeds {} bytes", maxOutput);
      break;
    }
    pos = memberStart + (zs.total_in - inBefore);
    if (pos >= gz.size()) break;
    // Bytes after a member must be another member.
    if (gz.size() - pos < 10) {
      r.error = "unexpected EOF";
      break;
    }
    inflateReset(&zs);
  }
  inflateEnd(&zs);
  out.resize(std::min(produced, maxOutput));
  return r;
}

}  // namespace

// resize_and_overwrite of libstdc++ 12 may hand the callback the capacity
// instead of the requested size, so the callbacks below use their own sizes.
std::string Base64Encode(std::string_view bytes) {
  std::string out;
  const size_t size = (bytes.size() + 2) / 3 * 4;
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t i = 0;
    char* o = p;
    for (; i + 3 <= bytes.size(); i += 3) {
      const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
      *o++ = kAlphabet[v >> 18];
      *o++ = kAlphabet[(v >> 12) & 63];
      *o++ = kAlphabet[(v >> 6) & 63];
      *o++ = kAlphabet[v & 63];
    }
    if (const size_t rest = bytes.size() - i; rest > 0) {
      const uint32_t v = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
      *o++ = kAlphabet[v >> 18];
      *o++ = kAlphabet[(v >> 12) & 63];
      *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      *o++ = '=';
    }
    return size;
  });
  return out;
}

std::expected<std::string, std::string> Base64Decode(std::string_view text) {
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  std::string out;
  out.resize(len / 4 * 3 + 3);
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  size_t n = 0;
  size_t si = 0;
  while (si < len) {
    // Whole quanta without line breaks or padding: the common case.
    while (si + 4 <= len) {
      const uint32_t a = kDecode[src[si]], b = kDecode[src[si + 1]], c = kDecode[src[si + 2]],
                     d = kDecode[src[si + 3]];
      if ((a | b | c | d) & 0x80) break;  // kInvalid has the top bit set
      const uint32_t v = a << 18 | b << 12 | c << 6 | d;
      dst[n] = static_cast<uint8_t>(v >> 16);
      dst[n + 1] = static_cast<uint8_t>(v >> 8);
      dst[n + 2] = static_cast<uint8_t>(v);
      n += 3;
      si += 4;
    }
    if (si >= len) break;
    // One quantum the careful way: line breaks, padding, the end of input.
    uint8_t q[4] = {};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == len) {
        if (j == 0) {
          dlen = 0;
          end = true;
          break;
        }
        return Illegal(si - j);
      }
      const uint8_t in = src[si++];
      if (const uint8_t v = kDecode[in]; v != kInvalid) {
        q[j] = v;
        continue;
      }
      if (IsLineBreak(in)) {
        --j;
        continue;
      }
      if (in != '=') return Illegal(si - 1);
      if (j < 2) return Illegal(si - 1);
      if (j == 2) {  // "==" expected
        while (si < len && IsLineBreak(src[si])) ++si;
        if (si == len) return Illegal(len);
        if (src[si] != '=') return Illegal(si - 1);
        ++si;
      }
      while (si < len && IsLineBreak(src[si])) ++si;
      if (si < len) return Illegal(si);
      dlen = j;
      end = true;
      break;
    }
    const uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    if (dlen >= 2) dst[n++] = static_cast<uint8_t>(v >> 16);
    if (dlen >= 3) dst[n++] = static_cast<uint8_t>(v >> 8);
    if (dlen >= 4) dst[n++] = static_cast<uint8_t>(v);
    if (end) break;
  }
  out.resize(n);
  return out;
}

std::string GzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 + 16: a gzip wrapper around a 32 KiB window.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  gz_header header{};
  header.time = 0;
  header.os = 255;  // unknown, as the daemons write it
  deflateSetHeader(&zs, &header);
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 64);
  size_t produced = 0;
  size_t consumed = 0;
  auto run = [&](int flush) {
    int ret;
    do {
      if (produced == out.size()) out.resize(out.size() * 2);
      const size_t inChunk = std::min<size_t>(data.size() - consumed, UINT_MAX);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
      zs.avail_in = static_cast<uInt>(inChunk);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      const size_t room = std::min<size_t>(out.size() - produced, UINT_MAX);
      zs.avail_out = static_cast<uInt>(room);
      ret = deflate(&zs, consumed + inChunk == data.size() ? flush : Z_NO_FLUSH);
      consumed += inChunk - zs.avail_in;
      produced += room - zs.avail_out;
    } while (consumed < data.size() || zs.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
  };
  run(Z_SYNC_FLUSH);
  run(Z_FINISH);
  deflateEnd(&zs);
  out.resize(produced);
  return out;
}

GunzipResult Gunzip(std::string_view gz, size_t maxOutput) {
  // Fast path: one clean member whose trailer states the size.
  if (gz.size() >= 18) {
    uint32_t isize;
    std::memcpy(&isize, gz.data() + gz.size() - 4, 4);  // little-endian on our targets
    if (isize <= maxOutput && isize <= gz.size() * kMaxDeflateRatio) {
      GunzipResult r;
      bool ok = false;
      r.data.resize_and_overwrite(isize, [&](char* p, size_t) {
        size_t inUsed = 0, outUsed = 0;
        const auto res =
            libdeflate_gzip_decompress_ex(ThreadDecompressor(), gz.data(), gz.size(), p, isize, &inUsed, &outUsed);
        ok = res == LIBDEFLATE_SUCCESS && inUsed == gz.size() && outUsed == isize;
        return ok ? size_t{isize} : 0;
      });
      if (ok) return r;
    }
  }
  return InflateStream(gz, maxOutput);
}

}  // namespace apm::util
