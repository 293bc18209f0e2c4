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

// Writes the Base64 text of the whole 3-byte groups of in[0, n) to o and
// returns how many input bytes that used (n rounded down to a multiple of 3).
size_t EncodeBase64Groups(const uint8_t* in, size_t n, char* o) {
  const size_t used = n / 3 * 3;
  for (size_t i = 0; i < used; i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  return used;
}

// The padded last group for the 1 or 2 bytes left over (nothing for 0).
void EncodeBase64Tail(const uint8_t* in, size_t n, char* o) {
  if (n == 0) return;
  const uint32_t v = uint32_t{in[0]} << 16 | (n == 2 ? uint32_t{in[1]} << 8 : 0);
  o[0] = kAlphabet[v >> 18];
  o[1] = kAlphabet[(v >> 12) & 63];
  o[2] = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  o[3] = '=';
}

// Compresses data as one gzip member in the daemons' writer's form: no name,
// modification time 0, OS byte 255, default level, and a sync flush (an empty
// stored block) before the final block. `room()` gives the output space for
// the next step as {pointer, size > 0}; `wrote(n)` is told how much of it
// deflate filled.
template <typename Room, typename Wrote>
void DeflateGzip(std::string_view data, Room&& room, Wrote&& wrote) {
  z_stream zs{};
  // 15 + 16: a gzip wrapper around a 32 KiB window.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  gz_header header{};
  header.time = 0;
  header.os = 255;  // unknown, as the daemons write it
  deflateSetHeader(&zs, &header);
  size_t consumed = 0;
  for (const int flush : {Z_SYNC_FLUSH, Z_FINISH}) {
    for (;;) {
      // zlib counts in 32 bits: larger data is fed in slices.
      const size_t inChunk = std::min<size_t>(data.size() - consumed, UINT_MAX);
      const bool last = consumed + inChunk == data.size();
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
      zs.avail_in = static_cast<uInt>(inChunk);
      const auto [out, space] = room();
      const auto avail = static_cast<uInt>(std::min<size_t>(space, UINT_MAX));
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = avail;
      const int ret = deflate(&zs, last ? flush : Z_NO_FLUSH);
      consumed += inChunk - zs.avail_in;
      wrote(size_t{avail - zs.avail_out});
      if (ret == Z_STREAM_END) break;
      const bool progress = zs.avail_in != inChunk || zs.avail_out != avail;
      if ((ret != Z_OK && ret != Z_BUF_ERROR) || (ret == Z_BUF_ERROR && !progress)) break;
      // A flush is complete once deflate leaves output space unused.
      if (flush == Z_SYNC_FLUSH && last && zs.avail_in == 0 && zs.avail_out != 0) break;
    }
  }
  deflateEnd(&zs);
}

}  // namespace

// resize_and_overwrite of libstdc++ 12 may hand the callback the capacity
// instead of the requested size, so the callbacks below use their own sizes.
std::string Base64Encode(std::string_view bytes) {
  std::string out;
  const size_t size = (bytes.size() + 2) / 3 * 4;
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t used = EncodeBase64Groups(in, bytes.size(), p);
    EncodeBase64Tail(in + used, bytes.size() - used, p + used / 3 * 4);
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
      const uint32_t a = kDecode[src[si]], b = kDecode[src[si + 1]], c = kDecode[src[si + 2]], d = kDecode[src[si + 3]];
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
  std::string out;
  // Room for incompressible data with the gzip wrapper and the flush marker.
  out.resize(compressBound(static_cast<uLong>(std::min<size_t>(data.size(), ULONG_MAX))) + 64);
  size_t produced = 0;
  DeflateGzip(
      data,
      [&] {
        if (produced == out.size()) out.resize(out.size() * 2);
        return std::pair{out.data() + produced, out.size() - produced};
      },
      [&](size_t n) { produced += n; });
  out.resize(produced);
  return out;
}

void AppendGzipBase64(std::string& out, std::string_view data) {
  out.reserve(out.size() + data.size() / 3 + 64);
  // Compressed bytes pass through this chunk; the 0 to 2 bytes that do not
  // fill a Base64 group wait at its front for the next step.
  std::array<uint8_t, size_t{64} * 1024> chunk;
  size_t carry = 0;
  DeflateGzip(
      data,
      [&] {
        return std::pair{chunk.data() + carry, chunk.size() - carry};
      },
      [&](size_t n) {
        const size_t have = carry + n;
        const size_t pos = out.size();
        out.resize(pos + have / 3 * 4);
        const size_t used = EncodeBase64Groups(chunk.data(), have, out.data() + pos);
        carry = have - used;
        std::memmove(chunk.data(), chunk.data() + used, carry);
      });
  const size_t pos = out.size();
  if (carry > 0) {
    out.resize(pos + 4);
    EncodeBase64Tail(chunk.data(), carry, out.data() + pos);
  }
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
