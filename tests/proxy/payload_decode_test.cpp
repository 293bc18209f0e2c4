/*
 * Tests the decoding of uploads that arrive as Base64 of gzip of JSON. decodePayload picks one
 * application's entry by key and turns it into live data, stopping after the first JSON value;
 * decodeDaemonPayloadPart returns the JSON text and accepts only a complete gzip stream. Both give
 * back either a value or an error, and the failure tests of decodePayload compare the error text,
 * including how a key is masked in it.
 */
#include "proxy/payload_decode.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "apm/application/application.h"
#include "apm/util/codec.h"
#include "apm/util/log.h"

namespace proxy {
namespace {

std::string Wrap(std::string_view json) { return apm::util::Base64Encode(apm::util::GzipCompress(json)); }

// In web, requests is 2 and rtx is 1, the counts the first test expects. The histogram's total
// must be 2 as well, so the -4 in v adds nothing to it.
constexpr const char* kUpload =
    R"({"key-a":{"services":{"web":{"id":"s1","histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-4,2]},)"
    R"("requests":2,"rtx":1}},"errors":{},"vars":{"php":"8.2"},"Deprecations":{}},)"
    R"("key-b":{"services":{}}})";

TEST(DecodePayload, TakesTheTasksEntryWithLiveHistograms) {
  auto got = decodePayload("key-a", Wrap(kUpload));
  ASSERT_TRUE(got.has_value()) << got.error();
  auto& web = *(*got)->Services->at("web");
  EXPECT_EQ(web.Count, 2);
  EXPECT_EQ(web.ResponseTimeTargetExceededCount, 1);
  ASSERT_TRUE(web.responseHistogram.has_value());
  EXPECT_EQ(web.responseHistogram->TotalCount(), 2);
  EXPECT_EQ((*got)->Variables->at("php"), "8.2");
}

TEST(DecodePayload, ReadsOnlyTheFirstValueOfTheStream) {
  // Garbage after the first value, and a gzip stream whose tail is damaged.
  auto trailing = decodePayload("key-a", Wrap(std::string(kUpload) + "}{ not json"));
  EXPECT_TRUE(trailing.has_value()) << trailing.error();

  // The first value ends 4096 bytes before the end of the text, so it can be read whole before the
  // damaged tail. Of the 8 trailer bytes, the cut of 6 leaves 2 bytes of the checksum.
  std::string gz = apm::util::GzipCompress(std::string(kUpload) + std::string(4096, ' '));
  gz.resize(gz.size() - 6);  // checksum and length cut off
  auto truncated = decodePayload("key-a", apm::util::Base64Encode(gz));
  EXPECT_TRUE(truncated.has_value()) << truncated.error();
}

TEST(DecodePayload, Failures) {
  apm::util::StdLog().SetFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));  // invalid snapshots are logged
  struct Case {
    const char* name;
    std::string raw;
    std::string error;  // a part of the expected error text
  } cases[] = {
      {"not base64", "!!!!", "illegal base64 data"},
      {"not gzip", apm::util::Base64Encode("plain text, no gzip header"), "gzip: invalid header"},
      {"not JSON", Wrap("  \n"), "unexpected end of JSON input"},
      {"JSON cut short", Wrap(R"({"key-a":{"services":{)"), "expected string as object key"},
      {"key missing", Wrap(R"({"key-b":{}})"), "Decoded data doesn't contain application API_KEY_TOO_SHORT"},
      {"key null", Wrap(R"({"key-a":null})"), "Decoded data doesn't contain application API_KEY_TOO_SHORT"},
      {"wrong kind", Wrap(R"({"key-a":{"services":[]}})"), "cannot read list into object"},
      {"invalid snapshot",
       Wrap(R"({"key-a":{"services":{"web":{"histogram":{"ltv":0,"htv":1,"sf":9,"v":[1]},"requests":1}}}})"),
       "snapshot attributes not valid"},
      // A few kilobytes of gzip, 3 MB of JSON, that would make a million records.
      {"records out of all proportion to the upload", Wrap([] {
         // One record here and 999,999 from the loop, at three bytes each, make the million.
         std::string doc = R"({"key-a":{"services":{"web":{"observations":[{})";
         for (int i = 1; i < 1000000; ++i) doc += ",{}";
         return doc + "]}}}}";
       }()),
       "memory budget"},
  };
  for (const auto& c : cases) {
    auto got = decodePayload("key-a", c.raw);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().find(c.error), std::string::npos) << c.name << ": " << got.error();
  }
}

// The error reaches a debug line: a real key appears in it masked only.
TEST(DecodePayload, MissingKeyIsNamedMasked) {
  // Long enough to be masked; the short key-a of the cases above comes out as API_KEY_TOO_SHORT
  // instead.
  const std::string key = "zq_Abenchmarkbenchmarkbenchm0a1b2c";
  auto got = decodePayload(key, Wrap(R"({"other":{}})"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Decoded data doesn't contain application " + apm::application::AnonymizeApiKey(key));
  EXPECT_EQ(got.error().find(key), std::string::npos);
}

TEST(DecodeDaemonPayloadPart, WholeStreamOrError) {
  auto ok = decodeDaemonPayloadPart(Wrap("[{\"a\":1},null]"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "[{\"a\":1},null]");

  std::string gz = apm::util::GzipCompress("[{\"a\":1},null]");
  // Cuts 3 of the 4 length bytes that end a gzip stream. The JSON and its checksum are intact, yet
  // the result must be an error, unlike in decodePayload.
  gz.resize(gz.size() - 3);
  EXPECT_FALSE(decodeDaemonPayloadPart(apm::util::Base64Encode(gz)).has_value());
  EXPECT_FALSE(decodeDaemonPayloadPart("%%%").has_value());
  EXPECT_FALSE(decodeDaemonPayloadPart(apm::util::Base64Encode("not gzip")).has_value());
}

}  // namespace
}  // namespace proxy
