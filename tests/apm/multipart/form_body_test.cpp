/*
 * Checks how request bodies are built: parts are, on request, gzip-compressed and Base64-encoded,
 * then placed in a multipart form after a metadata field. The tests undo the encoding with their
 * own Base64 decoder and plain zlib, so an encoder mistake cannot be hidden by a matching mistake
 * in its decoder. Bodies are parsed back with the multipart reader and compared with the parts put
 * in. Random inputs use fixed seeds, so a failing run can be repeated.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <set>

#include "apm/multipart/form_body.h"
#include "apm/multipart/multipart.h"
#include "apm/util/codec.h"

namespace apm::multipart {
namespace {

// Shifts six bits per character into acc and emits a byte once eight or more are waiting. "QUI="
// goes to 6 bits, then 12 (emits 'A', 4 left), then 10 (emits 'B', 2 left), and stops at '='. Bits
// already used run off the top of the unsigned acc.
std::string Base64Decode(std::string_view in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) ADD_FAILURE() << "not standard Base64: " << int(c);
    acc = (acc << 6) | static_cast<uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Inflates exactly one gzip member; fails on trailing bytes.
std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // 15 is zlib's largest window; adding 16 makes it accept a gzip wrapper and nothing else.
  EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // Z_OK means that more output may follow. Truncated input ends the loop with another code,
    // which the check for Z_STREAM_END reports.
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the first gzip member";
  inflateEnd(&zs);
  return out;
}

std::string RandomJsonish(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const std::string words[] = {"\"wt\":", "123", "{\"name\":\"", "/api/x", "\"},", "0.5", "[1,2,3]"};
  std::string s;
  while (s.size() < n) s += words[rng() % std::size(words)];
  // The loop may overshoot n, so the text is cut back and can end in the middle of a word.
  s.resize(n);
  return s;
}

// The part encoding and the multipart bodies of submissions need no sender.
class EncodeTest : public ::testing::Test {};

TEST_F(EncodeTest, GzipThenPaddedBase64RoundTrips) {
  // Sizes around the 64 KiB steps in which compressed bytes reach the Base64
  // encoder, and incompressible data whose compressed stream spans several.
  std::vector<std::string> inputs;
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{1000}, size_t{200'000}})
    inputs.push_back(RandomJsonish(n, static_cast<unsigned>(n)));
  std::mt19937 rng(7);
  for (size_t n : {size_t{65'535}, size_t{65'536}, size_t{65'537}, size_t{300'001}}) {
    std::string noise(n, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    inputs.push_back(std::move(noise));
  }
  for (const std::string& data : inputs) {
    SCOPED_TRACE(data.size());
    std::string out = "prefix:";
    util::AppendGzipBase64(out, data);
    ASSERT_TRUE(out.starts_with("prefix:"));  // appends, never replaces
    std::string b64 = out.substr(7);
    EXPECT_EQ(b64.size() % 4, 0u);
    EXPECT_EQ(b64.find_first_of("\r\n"), std::string::npos);
    std::string gz = Base64Decode(b64);
    // A gzip member has at least a 10-byte header and an 8-byte trailer; the substr and index
    // calls below rely on those 18 bytes.
    ASSERT_GE(gz.size(), 18u);
    // gzip header: magic, deflate, no flags (no name), modification time 0.
    EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(static_cast<unsigned char>(gz[9]), 255);  // OS unknown
    // A sync flush (empty stored block) right before the final empty block.
    EXPECT_EQ(gz.substr(gz.size() - 8 - 6, 6), std::string("\x00\x00\xff\xff\x03\x00", 6));
    EXPECT_EQ(Gunzip(gz), data);
  }
}

class MultipartTest : public EncodeTest {
 protected:
  std::vector<std::pair<std::string, std::string>> Fields(const MultipartBody& b) {
    auto reader = NewRequestMultipartReader(b.contentType, b.body, false);
    EXPECT_TRUE(reader.has_value());
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
      // There are three outcomes: an error, an empty value at the end of the body, or a part. The
      // first two both leave the loop.
      auto part = reader->NextPart();
      EXPECT_TRUE(part.has_value());
      if (!part || !*part) break;
      EXPECT_EQ((*part)->Header().All().size(), 1u);  // Content-Disposition only
      out.emplace_back((*part)->FormName(), *(*part)->ReadAll());
    }
    return out;
  }
};

TEST_F(MultipartTest, MetadataFirstThenOneEncodedFieldPerPart) {
  const std::string meta = R"({"server":"web-1","upstream_apps":["k1","k\"2"]})";
  PartMap parts = {{"k1", RandomJsonish(5000, 1)}, {"k\"2\\", R"({"a":1})"}};
  auto body = BuildMultipartBody(meta, parts, true);
  ASSERT_TRUE(body.contentType.starts_with("multipart/form-data; boundary="));
  auto fields = Fields(body);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"metadata", meta}));
  std::map<std::string, std::string> decoded;
  // The parts are collected in a map and compared as a whole, so their order in the body does not
  // matter.
  for (size_t i = 1; i < fields.size(); ++i) decoded[fields[i].first] = Gunzip(Base64Decode(fields[i].second));
  EXPECT_EQ(decoded, parts);
  // Quotes and backslashes in names are escaped on the wire.
  EXPECT_NE(body.body.find(R"(name="k\"2\\")"), std::string::npos);
  EXPECT_TRUE(body.body.ends_with("--\r\n"));
}

TEST_F(MultipartTest, UnencodedPartsAreCopiedAsTheyAre) {
  // The length is given because the data starts with a NUL, where a plain C string would end.
  PartMap parts = {{"trace", std::string("\x00\x01 raw", 6)}};
  auto fields = Fields(BuildMultipartBody("m", parts, false));
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].second, parts["trace"]);
}

TEST_F(MultipartTest, EmptyPartsGiveMetadataAndClosingBoundaryWithFreshBoundaries) {
  std::set<std::string> boundaries;
  for (int i = 0; i < 2; ++i) {
    auto body = BuildMultipartBody("{}", {}, true);
    std::string boundary = body.contentType.substr(std::string("multipart/form-data; boundary=").size());
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    boundaries.insert(boundary);
    EXPECT_EQ(body.body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{}\r\n--" +
                             boundary + "--\r\n");
  }
  // The set would merge equal boundaries, so a size of 2 proves that each build chose its own.
  EXPECT_EQ(boundaries.size(), 2u);
}

}  // namespace
}  // namespace apm::multipart
