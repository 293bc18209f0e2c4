/*
 * Checks the Base64 and gzip helpers against fixed vectors, zlib's own checksum and each other.
 * Inputs come from seeded generators, so a failure repeats with the same bytes. Encoders are
 * paired with their decoders for round trips, and the combined gzip-and-Base64 form is compared
 * with the two steps run separately. The failure tests pin exact error texts, and for gzip also
 * how much output survives an error.
 */
#include "apm/util/codec.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace apm::util {
namespace {

// The fixed seed gives the same text on each run. Whole entries are added until the size is
// reached, so the result is at least approxBytes long and usually longer; callers that need an
// exact length cut it.
std::string SampleJson(size_t approxBytes) {
  std::mt19937 rng(1);
  std::string s = "{\"items\":[";
  while (s.size() < approxBytes) {
    s += "{\"id\":\"op-" + std::to_string(rng() % 5000) + "\",\"requests\":" + std::to_string(rng() % 100000) + "},";
  }
  // Overwrites the comma left by the last entry, so the array closes without a dangling separator.
  s.back() = ']';
  s += '}';
  return s;
}

TEST(Base64, KnownVectorsBothWays) {
  // One byte left over gives two '=' and two bytes give one. The last row reaches both
  // non-alphanumeric characters: 00 FF FE splits into the six-bit values 0, 15, 63 and 62, which
  // are 'A', 'P', '/' and '+'. Its length is passed explicitly because the text starts with a NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto d = Base64Decode(encoded);
    ASSERT_TRUE(d.has_value()) << encoded;
    EXPECT_EQ(*d, plain);
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(3);
  std::string bytes;
  for (size_t n = 0; n < 200; ++n) {
    const std::string encoded = Base64Encode(bytes);
    // Each started group of three bytes takes four characters: n=4 gives 6/3*4 = 8, and n=0 gives
    // 0.
    ASSERT_EQ(encoded.size(), (n + 2) / 3 * 4);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, bytes) << n;
    // Growing by one byte after the checks keeps bytes.size() equal to n at the top of each pass.
    bytes.push_back(static_cast<char>(rng()));
  }
}

TEST(Base64, LineBreaksAreSkipped) {
  // Breaks fall inside a group, between the two padding characters and after the end. Input made
  // only of a break decodes to empty text, not to an error.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar"}, {"Z\nm\r9\nv", "foo"}, {"Zg=\r\n=", "f"}, {"Zm8=\n\n", "fo"}, {"\n", ""},
  };
  for (const auto& [encoded, plain] : cases) {
    auto d = Base64Decode(encoded);
    ASSERT_TRUE(d.has_value()) << encoded;
    EXPECT_EQ(*d, plain);
  }
}

TEST(Base64, MalformedInputFailsWithPosition) {
  // The expected offset depends on the kind of error. An incomplete group without padding is
  // reported at its first byte (0 for "Zg", 4 for "Zm9vY"), half the padding at the end of the
  // input, and misplaced padding at its first '='.
  const std::pair<std::string, size_t> cases[] = {
      {"Zg", 0},        // missing padding
      {"Zg=", 3},       // half the padding
      {"Zg=x", 2},      // padding then garbage
      {"Z===", 1},      // padding too early
      {"Zm9v!AAA", 4},  // outside the alphabet
      {"Zg==Zg==", 4},  // data after padding
      {"Zm9vY", 4},     // one stray character at the end
      {"-_8=", 0},      // URL-safe alphabet is not accepted
      {"Zm9 v", 3},     // blanks are not line breaks
  };
  for (const auto& [encoded, at] : cases) {
    auto d = Base64Decode(encoded);
    ASSERT_FALSE(d.has_value()) << encoded;
    EXPECT_EQ(d.error(), "illegal base64 data at input byte " + std::to_string(at)) << encoded;
  }
}

TEST(Gzip, WriterFormAndRoundTrip) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{3} << 20}) {
    // SampleJson overshoots, so the cut makes the tested length exact, including 0 and 1.
    const std::string plain = SampleJson(size).substr(0, size);
    const std::string gz = GzipCompress(plain);
    // Ten header bytes plus eight trailer bytes are the least any member can have; the offsets
    // below rely on it.
    ASSERT_GE(gz.size(), 18u);
    // Magic, deflate, no flags, mtime 0, no extra flags at the default level, OS unknown.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    // The sync flush leaves an empty stored block right before the final one.
    EXPECT_NE(gz.find(std::string("\x00\x00\xff\xff", 4), 10), std::string::npos);
    // Computed with zlib directly, so the trailer is checked against something other than the
    // codec under test.
    uint32_t crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())));
    // The last eight bytes are the CRC and then the plain length, both little-endian. Copying them
    // straight into integers presumes a little-endian host.
    uint32_t trailerCrc, trailerSize;
    std::memcpy(&trailerCrc, gz.data() + gz.size() - 8, 4);
    std::memcpy(&trailerSize, gz.data() + gz.size() - 4, 4);
    EXPECT_EQ(trailerCrc, crc);
    EXPECT_EQ(trailerSize, plain.size());

    GunzipResult r = Gunzip(gz);
    // The message is evaluated only when the check fails, so the error is dereferenced only when
    // it is set.
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.data, plain);
  }
}

// The streaming form gives the very bytes of the two steps done one after the
// other, also when the compressed stream is cut into many pieces (noise does not
// compress) and the pieces end in the middle of Base64 groups.
TEST(Gzip, AppendGzipBase64IsBase64OfGzipCompress) {
  std::mt19937 rng(5);
  std::vector<std::string> inputs = {"", "{", SampleJson(1000), SampleJson(3 << 20)};
  // The first two sizes lie on either side of 64 KiB (65,536).
  for (size_t n : {size_t{65'535}, size_t{65'537}, size_t{400'000}}) {
    std::string noise(n, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    inputs.push_back(std::move(noise));
  }
  for (const std::string& in : inputs) {
    // Text already in the output must stay in front of what is appended.
    std::string out = "kept";
    AppendGzipBase64(out, in);
    EXPECT_EQ(out, "kept" + Base64Encode(GzipCompress(in))) << in.size();
  }
}

TEST(Gzip, ConcatenatedMembersAreReadInTurn) {
  // The second member starts with a blank to show that the outputs are joined as they are, with
  // nothing added or trimmed.
  GunzipResult r = Gunzip(GzipCompress("{\"a\":1}") + GzipCompress(" {\"b\":2}"));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.data, "{\"a\":1} {\"b\":2}");
}

TEST(Gzip, BrokenStreamsReportErrorAndKeepWhatDecoded) {
  const std::string plain = SampleJson(200000);
  const std::string gz = GzipCompress(plain);

  std::string badCrc = gz;
  // The CRC fills the bytes from size-8 to size-5, so this flips one of its bits and leaves the
  // length field and the compressed data intact. All the plain text is therefore still expected.
  badCrc[badCrc.size() - 6] ^= 1;
  GunzipResult crc = Gunzip(badCrc);
  EXPECT_EQ(crc.error, "gzip: invalid checksum");
  EXPECT_EQ(crc.data, plain);

  GunzipResult cut = Gunzip(gz.substr(0, gz.size() / 2));
  EXPECT_EQ(cut.error, "unexpected EOF");
  EXPECT_GT(cut.data.size(), 0u);
  // How much decodes before the cut is not fixed, so the output is only required to be a non-empty
  // prefix of the plain text.
  EXPECT_EQ(cut.data, plain.substr(0, cut.data.size()));

  std::string badHeader = gz;
  badHeader[0] = 'x';
  EXPECT_EQ(Gunzip(badHeader).error, "gzip: invalid header");
  // Empty input has its own error, distinct from the "unexpected EOF" of a stream that stops
  // midway.
  EXPECT_EQ(Gunzip("").error, "EOF");

  // Bytes after a complete member are read as the header of another one, so they fail as a header
  // while the first member's data is kept.
  GunzipResult garbage = Gunzip(gz + "garbage!!!!!");
  EXPECT_EQ(garbage.error, "gzip: invalid header");
  EXPECT_EQ(garbage.data, plain);

  std::string corrupt = gz;
  // Starts well past the ten-byte header, so the damage hits the deflate data.
  for (size_t i = 100; i < 140; ++i) corrupt[i] = static_cast<char>(0xff);
  GunzipResult c = Gunzip(corrupt);
  ASSERT_TRUE(c.error);
  // Only the start of the message is pinned; what follows it may vary.
  EXPECT_EQ(c.error->rfind("flate: corrupt input", 0), 0u) << *c.error;
}

TEST(Gzip, OutputLimitStopsInflationBombs) {
  const std::string zeros(64 << 20, '0');
  const std::string gz = GzipCompress(zeros);
  ASSERT_LT(gz.size(), 200000u);
  GunzipResult r = Gunzip(gz, 1 << 20);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "gzip: decompressed data exceeds 1048576 bytes");
  EXPECT_EQ(r.data.size(), size_t{1} << 20);
  // The limit is inclusive: output of exactly 64 MiB passes under a limit of 64 MiB.
  EXPECT_FALSE(Gunzip(gz, 64 << 20).error);
}

}  // namespace
}  // namespace apm::util
