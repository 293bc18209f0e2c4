/*
 * Feeds hand-written multipart bodies through a MultipartReader to copyMultipartBody and
 * unpackMultipartTracesBody and checks what comes out. A copy is judged by reading its buffer back
 * under the content type it reports, so body and boundary have to agree. An unpacked body is
 * judged by its payload map and its parsed metadata. One table of broken bodies drives both
 * functions and requires the same error text from each. Every call gets a reader of its own.
 */
#include "proxy/trace_upload.h"

#include <gtest/gtest.h>

namespace proxy {
namespace {

// A raw multipart body with boundary "B" from (headers, content) pairs.
std::string Body(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out;
  // The CRLF after the content belongs to the delimiter that follows it, so an empty content still
  // makes a well-formed part.
  for (const auto& [headers, content] : parts) out += "--B\r\n" + headers + "\r\n\r\n" + content + "\r\n";
  return out + "--B--\r\n";
}

std::string Field(const std::string& name) { return "Content-Disposition: form-data; name=\"" + name + "\""; }

// The parts of a rebuilt body: (all headers, content).
std::vector<std::pair<std::string, std::string>> Parts(const ProfileRequestData& data) {
  auto reader = apm::multipart::NewRequestMultipartReader(data.ContentType, data.Buffer, false);
  EXPECT_TRUE(reader.has_value());
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto next = reader->NextPart();
    EXPECT_TRUE(next.has_value());
    // Two things end the loop: a failed read, already recorded by the expectation above, and a
    // value that holds no part, which is the normal end. Without the first check a broken body
    // would be dereferenced.
    if (!next || !*next) break;
    std::string headers;
    // Headers of every name go into the string, so one that the copy should have dropped shows up
    // in the comparison.
    for (const auto& [k, values] : (*next)->Header().All())
      for (const auto& v : values) headers += k + ": " + v + "\n";
    out.emplace_back(headers, *(*next)->ReadAll());
  }
  return out;
}

constexpr const char* kMetadata =
    R"({"apps":[{"apiKey":"key-one-1234567890","traces":3},null,{"apiKey":"key-two-0987654321","traces":4}],)"
    R"("env":"prod","server":"","mid":"machine-7"})";

TEST(CopyMultipartBody, RebuildsEveryPartWithOnlyItsName) {
  // What the copy has to undo differs by part: a filename and a content type, an upper-case
  // disposition with an escaped quote in the name, a transfer encoding, and an empty content. In
  // the quoted-printable part "=3D" is '=' and "=" before CRLF is a soft line break, so
  // "a=3Db=\r\nc" comes back as "a=bc".
  const std::string body = Body({
      {Field("metadata"), kMetadata},
      {Field("key-one-1234567890") + "; filename=\"dir/t.json\"\r\nContent-Type: application/gzip", "H4sI\x01\xff"},
      {"Content-Disposition: FORM-DATA; name=\"q\\\"x\"\r\nContent-Transfer-Encoding: quoted-printable", "a=3Db=\r\nc"},
      {Field("empty"), ""},
  });
  apm::multipart::MultipartReader reader(body, "B");
  auto copied = copyMultipartBody(reader);
  ASSERT_TRUE(copied.has_value()) << copied.error().text;
  EXPECT_EQ(copied->ContentType.rfind("multipart/form-data; boundary=", 0), 0u);
  // The prefix checked above is 30 characters long, so the rest is the boundary: 60 lower-case hex
  // digits.
  const std::string boundary = copied->ContentType.substr(30);
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Parts(*copied), (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Disposition: form-data; name=\"metadata\"\n", kMetadata},
                                {"Content-Disposition: form-data; name=\"key-one-1234567890\"\n", "H4sI\x01\xff"},
                                {"Content-Disposition: form-data; name=\"q\\\"x\"\n", "a=bc"},
                                {"Content-Disposition: form-data; name=\"empty\"\n", ""},
                            }));
  // The metadata is forwarded byte for byte and read as well.
  EXPECT_NE(copied->Buffer.find(kMetadata), std::string::npos);
  EXPECT_EQ(copied->Metadata.Environment, "prod");
  // "server" is present but empty in kMetadata, so the machine id stands in for it.
  EXPECT_EQ(copied->Server(), "machine-7");
  // 3 + 4; the null entry between the two applications adds nothing.
  EXPECT_EQ(copied->TotalTraces(), 7);
  // Anonymised, in list order, the null entry skipped.
  EXPECT_EQ(copied->JoinApplicationKeys(), "***567890,***654321");
}

TEST(CopyMultipartBody, ServerWinsOverMachineIdAndNoMetadataIsEmpty) {
  const std::string withServer = Body({{Field("metadata"), R"({"server":"web-1","mid":"m"})"}});
  apm::multipart::MultipartReader r1(withServer, "B");
  EXPECT_EQ(copyMultipartBody(r1)->Server(), "web-1");
  // A body without a metadata part is no error: the copy succeeds with zero traces and empty
  // texts.
  const std::string none = Body({{Field("k"), "x"}});
  apm::multipart::MultipartReader r2(none, "B");
  auto copied = copyMultipartBody(r2);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->TotalTraces(), 0);
  EXPECT_EQ(copied->JoinApplicationKeys(), "");
  EXPECT_EQ(copied->Server(), "");
}

// The failures both readers share, with what each reports.
struct Failure {
  const char* name;
  std::string body;
  bool partsLine;  // the "Error while parsing parts" debug line is due
  bool textEmpty;  // the error has no text of its own
};

std::vector<Failure> Failures() {
  // The two flags vary independently. A nameless part gives the debug line and no text, a body cut
  // off inside a part gives both, and bad metadata gives a text only. The first entry puts a good
  // part ahead of the bad one, so the failure comes after a part has been read.
  return {
      {"part without a name", Body({{Field("metadata"), "{}"}, {"Content-Type: text/plain", "x"}}), true, true},
      {"part of another disposition", Body({{"Content-Disposition: attachment; name=\"k\"", "x"}}), true, true},
      {"metadata not JSON", Body({{Field("metadata"), "{"}}), false, false},
      {"metadata of the wrong shape", Body({{Field("metadata"), R"({"apps":"k"})"}}), false, false},
      {"body ends inside a part", "--B\r\n" + Field("k") + "\r\n\r\nxyz", true, false},
      {"no boundary line at all", "garbage", false, false},
  };
}

TEST(TraceUploadReaders, FailWithTheirReasons) {
  for (const auto& f : Failures()) {
    apm::multipart::MultipartReader copyReader(f.body, "B");
    auto copied = copyMultipartBody(copyReader);
    // The lines below call error(), which is only valid without a value, hence ASSERT and not
    // EXPECT.
    ASSERT_FALSE(copied.has_value()) << f.name;
    EXPECT_EQ(copied.error().partsError.has_value(), f.partsLine) << f.name;
    EXPECT_EQ(copied.error().text.empty(), f.textEmpty) << f.name << ": " << copied.error().text;

    apm::multipart::MultipartReader unpackReader(f.body, "B");
    auto unpacked = unpackMultipartTracesBody(unpackReader);
    ASSERT_FALSE(unpacked.has_value()) << f.name;
    EXPECT_EQ(unpacked.error().partsError.has_value(), f.partsLine) << f.name;
    EXPECT_EQ(unpacked.error().text, copied.error().text) << f.name;
  }
}

TEST(UnpackMultipartTracesBody, KeepsTheLastPartOfEachNameAndTheMetadataApart) {
  const std::string body = Body({
      {Field("k1"), "first"},
      {Field("metadata"), kMetadata},
      {Field("k1"), "second"},
      {Field("k2"), ""},
  });
  apm::multipart::MultipartReader reader(body, "B");
  auto unpacked = unpackMultipartTracesBody(reader);
  ASSERT_TRUE(unpacked.has_value());
  // The second k1 replaces the first, k2 stays as a key with an empty payload, and the metadata is
  // not among the keys.
  EXPECT_EQ(unpacked->Payloads, (TracePayloadMap{{"k1", "second"}, {"k2", ""}}));
  ASSERT_TRUE(unpacked->Metadata->Applications.has_value());
  // The null entry keeps its place in this list, while the joined keys of the copy leave it out.
  EXPECT_EQ(unpacked->Metadata->Applications->size(), 3u);
  EXPECT_EQ(unpacked->Metadata->MachineId, "machine-7");
}

}  // namespace
}  // namespace proxy
