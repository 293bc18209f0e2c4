/*
 * Tests the multipart writer, the reader, the form collector on top of it, and the query and media
 * type parsers. Writer output is compared byte for byte and also fed back through the reader,
 * while stored fixture bodies give the reader input that no writer here made. Hand-written bodies
 * mark the border between what is tolerated and what is refused, and the limits on parts and
 * memory are tried at the limit and one step beyond. Errors come back as values, so tests check
 * has_value before they look at the content.
 */
#include "apm/multipart/multipart.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Binary mode keeps CRLF pairs as they are in the file. A file that cannot be opened gives an
// empty string, and the parse checks of the callers then fail.
std::string ReadFixture(const std::string& name) {
  std::ifstream f(std::string(QV_SOURCE_DIR) + "/tests/apm/multipart/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Body(std::initializer_list<std::pair<std::string, std::string>> fields,
                 const std::string& boundary = "XyZ") {
  apm::multipart::MultipartWriter w(boundary);
  for (const auto& [k, v] : fields) {
    w.CreateFormField(k);
    w.Write(v);
  }
  // Close has to come before Take, or the returned text lacks the closing boundary.
  w.Close();
  return w.Take();
}

TEST(MultipartWriter, FormatAndBoundary) {
  apm::multipart::MultipartWriter w("b0undary");
  w.CreateFormField("metadata");
  w.Write("{}");
  w.CreateFormField("we\"ird\\name");
  w.Write("x");
  w.Close();
  // The CRLF before a boundary belongs to the separator and not to the content, and the first
  // boundary has none. Quotes and backslashes in a name get a backslash in front.
  EXPECT_EQ(w.Bytes(),
            "--b0undary\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{}"
            "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"we\\\"ird\\\\name\"\r\n\r\nx"
            "\r\n--b0undary--\r\n");
  EXPECT_EQ(w.FormDataContentType(), "multipart/form-data; boundary=b0undary");

  // Without an argument the writer picks its own boundary.
  apm::multipart::MultipartWriter a, b;
  EXPECT_EQ(a.Boundary().size(), 60u);
  EXPECT_NE(a.Boundary(), b.Boundary());
  for (char c : a.Boundary()) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_EQ(a.FormDataContentType(), "multipart/form-data; boundary=" + a.Boundary());
}

TEST(MultipartWriter, EmptyFormHasOnlyClosingBoundary) {
  apm::multipart::MultipartWriter w("b");
  w.Close();
  // Close puts the CRLF in front even when no part was written, and the reader must accept the
  // result as a form without fields.
  EXPECT_EQ(w.Bytes(), "\r\n--b--\r\n");
  apm::multipart::MultipartReader r(w.Bytes(), "b");
  auto f = apm::multipart::ReadForm(r, 1 << 19);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_TRUE(f->value.empty());
}

TEST(MultipartWriter, RoundTripThroughReader) {
  apm::multipart::MultipartWriter w;
  w.CreateFormField("metadata");
  w.Write("{\"a\":1}");
  w.CreateFormField("na\"me");
  // The explicit length keeps the embedded NUL: 2 + 16 + 2 + 2 characters plus the terminator of
  // the literal make 23. The dashes at the start of a line look like a boundary but must stay
  // content.
  w.Write(std::string("\r\n--not-a-boundary\r\n\0x", 23));
  w.Close();
  auto r = apm::multipart::NewRequestMultipartReader(w.FormDataContentType(), w.Bytes(), false);
  ASSERT_TRUE(r.has_value());
  auto f = apm::multipart::ReadForm(*r, 1 << 19);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(f->FirstValue("metadata").value(), "{\"a\":1}");
  EXPECT_EQ(f->FirstValue("na\"me").value(), std::string("\r\n--not-a-boundary\r\n\0x", 23));
}

TEST(MultipartReader, CurlForm) {
  std::string body = ReadFixture("curl_form.body");
  std::string ctype = ReadFixture("curl_form.ctype");
  auto f = apm::multipart::ParseMultipartForm(ctype, "", body, 524288);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(f->FirstValue("metadata").value(), R"({"server":"web1","apps":["k1"]})");
  EXPECT_EQ(f->FirstValue("k1").value(), "H4sIAAAAAAAA/6pWKs7PS8/JTEpUsqpWKi1OLUpVslIqS8wpTgUA");
  EXPECT_EQ(f->FirstValue("empty").value(), "");
  // The percent escape stays in the name as sent; the reader undoes backslash escapes but not this
  // one.
  EXPECT_EQ(f->FirstValue("quote%22name").value(), "x");
  // A part with a filename goes into file and leaves no entry in value.
  EXPECT_FALSE(f->FirstValue("file").has_value());
  ASSERT_EQ(f->file.count("file"), 1u);
  const auto& file = f->file.at("file").front();
  EXPECT_EQ(file.filename, "upload.bin");
  EXPECT_EQ(file.content, ReadFixture("upload.bin"));
  EXPECT_EQ(file.header.Get("content-type"), "application/octet-stream");
}

TEST(MultipartReader, RequestsForm) {
  auto f = apm::multipart::ParseMultipartForm(ReadFixture("requests_form.ctype"), "", ReadFixture("requests_form.body"),
                                              524288);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(f->FirstValue("metadata").value(), R"({"server":"web2"})");
  EXPECT_EQ(f->FirstValue("k2").value(), "payload-2");
  // The final CRLF is file content; just the one in front of the boundary is taken off.
  EXPECT_EQ(f->file.at("attachment").front().content, "line1\r\nline2\r\n");
}

TEST(MultipartReader, CurlMixedStreaming) {
  std::string body = ReadFixture("curl_mixed.body");
  std::string ctype = ReadFixture("curl_mixed.ctype");
  // The last argument decides whether the mixed type is let through, so the same input is refused
  // here and accepted below.
  EXPECT_FALSE(apm::multipart::NewRequestMultipartReader(ctype, body, false).has_value());
  auto r = apm::multipart::NewRequestMultipartReader(ctype, body, true);
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> contents;
  while (true) {
    auto p = r->NextPart();
    ASSERT_TRUE(p.has_value()) << p.error().message;
    // The outer level reports an error and the inner one the end of the body, so both are checked
    // before the part is used.
    if (!p->has_value()) break;
    EXPECT_EQ((*p)->FormName(), "");  // disposition "attachment"
    contents.push_back((*p)->ReadAll().value());
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"1", "2"}));
}

TEST(MultipartReader, ContentTypeChecks) {
  EXPECT_EQ(apm::multipart::NewRequestMultipartReader("", "", false).error().code,
            apm::multipart::MultipartErrc::NotMultipart);
  EXPECT_EQ(apm::multipart::NewRequestMultipartReader("application/json", "", false).error().code,
            apm::multipart::MultipartErrc::NotMultipart);
  EXPECT_EQ(apm::multipart::NewRequestMultipartReader("multipart/form-data", "", false).error().code,
            apm::multipart::MultipartErrc::MissingBoundary);
  // Type and parameter names match in any letter case, and a quoted boundary may contain a blank.
  EXPECT_TRUE(
      apm::multipart::NewRequestMultipartReader("Multipart/Form-Data; Boundary=\"a b\"", "", false).has_value());
  // The starred parameter carries a charset and percent-encoded bytes: %e2%82%ac becomes the three
  // UTF-8 bytes of the euro sign. It is stored under the name without the star.
  auto mt = apm::multipart::ParseMediaType("form-data; name=\"a\\\"b\"; filename*=UTF-8''%e2%82%ac.txt");
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->params["name"], "a\"b");
  EXPECT_EQ(mt->params["filename"], "\xe2\x82\xac.txt");
  // A repeated parameter is refused, while a trailing semicolon with nothing after it is
  // tolerated.
  EXPECT_FALSE(apm::multipart::ParseMediaType("form-data; name=a; name=b").has_value());
  EXPECT_TRUE(apm::multipart::ParseMediaType("form-data; name=a;").has_value());
}

TEST(MultipartReader, LenientForms) {
  // LF-only lines, a preamble, an epilogue, blanks after the boundary, and an
  // empty part directly followed by the next boundary.
  std::string body =
      "preamble\n--b  \nContent-Disposition: form-data; name=\"a\"\n\nA\n--b\n"
      "Content-Disposition: form-data; name=\"e\"\n\n--b\n"
      "Content-Disposition: form-data; name=\"c\"\n\nC--bX\n--b--\nepilogue";
  apm::multipart::MultipartReader r(body, "b");
  auto f = apm::multipart::ReadForm(r, 1000);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(f->FirstValue("a").value(), "A");
  EXPECT_EQ(f->FirstValue("e").value(), "");
  // A boundary counts at the start of a line, so the "--b" inside "C--bX" stays content.
  EXPECT_EQ(f->FirstValue("c").value(), "C--bX");
}

TEST(MultipartReader, QuotedPrintableAndUnnamedParts) {
  // In the first part "=C3=A9" decodes to two bytes, "=3D" to an equals sign, and "=" before CRLF
  // joins the lines. "=z" is no hex escape and is kept as text.
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"q\"\r\nContent-Transfer-Encoding: Quoted-Printable\r\n\r\n"
      "caf=C3=A9 =3D=\r\nsoft a=zb\r\n--b\r\nContent-Type: text/plain\r\n\r\nunnamed\r\n--b--";
  apm::multipart::MultipartReader r(body, "b");
  auto f = apm::multipart::ReadForm(r, 1000);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(f->FirstValue("q").value(), "caf\xc3\xa9 =soft a=zb");
  // The second part has no name and is skipped without an error.
  EXPECT_EQ(f->value.size(), 1u);

  // An equals sign before a control character fails, unlike the "=z" above.
  EXPECT_FALSE(apm::multipart::DecodeQuotedPrintable("bad=\x01").has_value());
  EXPECT_FALSE(apm::multipart::DecodeQuotedPrintable("ctl\x01").has_value());
  // An equals sign at the very end is dropped like a soft line break.
  EXPECT_EQ(apm::multipart::DecodeQuotedPrintable("end=").value(), "end");
  EXPECT_EQ(apm::multipart::DecodeQuotedPrintable("a\r\nb\n").value(), "a\r\nb\n");
}

TEST(MultipartReader, Malformed) {
  // Tells that a form was refused but not why, so a new case should contain a single defect.
  auto fails = [](const std::string& body) {
    apm::multipart::MultipartReader r(body, "b");
    return !apm::multipart::ReadForm(r, 1000).has_value();
  };
  EXPECT_TRUE(fails(""));
  EXPECT_TRUE(fails("no boundary at all"));
  EXPECT_TRUE(fails("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated"));
  EXPECT_TRUE(fails("--b\r\nno colon here\r\n\r\nx\r\n--b--"));
  // The cut-off header line has no colon, which is an error. With a colon the form ends quietly,
  // as TruncatedHeaderEndsFormQuietly shows.
  EXPECT_TRUE(fails("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--b\r\ngarbage"));
  EXPECT_TRUE(fails("--b\r\nBad Key\x01: v\r\n\r\nx\r\n--b--"));
  // The last boundary names c instead of b, so the second part never ends.
  EXPECT_TRUE(fails("--b\r\nK: v\r\n\r\nx\r\n--b\r\n\r\ny\r\nz\r\n--c--"));
  EXPECT_TRUE(fails(std::string(5000, 'p') + "\r\n--b--"));  // preamble line beyond the window
  // An empty boundary is refused at the first NextPart, not by the constructor.
  apm::multipart::MultipartReader empty_boundary("----\r\n", "");
  EXPECT_FALSE(empty_boundary.NextPart().has_value());
}

TEST(MultipartReader, PartLimit) {
  auto make = [](int n) {
    apm::multipart::MultipartWriter w("b");
    for (int i = 0; i < n; ++i) {
      w.CreatePart({{"X", "y"}});  // no name: still a part
    }
    w.Close();
    return w.Take();
  };
  // 1000 parts are the most a form may have. These parts have no name and give no field, yet they
  // count.
  std::string ok = make(1000), over = make(1001);
  apm::multipart::MultipartReader r1(ok, "b"), r2(over, "b");
  EXPECT_TRUE(apm::multipart::ReadForm(r1, 524288).has_value());
  auto e = apm::multipart::ReadForm(r2, 524288);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code, apm::multipart::MultipartErrc::TooLarge);
}

TEST(MultipartReader, FieldMemoryBudget) {
  // Budget: maxMemory + 10 MiB; each field costs name + value + 200.
  const int64_t maxMemory = 524288;
  const int64_t budget = maxMemory + (10 << 20);
  std::string name = "f";
  // The budget is 524288 + 10485760 = 11010048. A name of 1 byte, a value of 11009847 and the
  // fixed 200 use it up exactly, so one more byte must fail.
  std::string exact(static_cast<size_t>(budget - 200 - 1), 'v');
  std::string body = Body({{name, exact}});
  apm::multipart::MultipartReader r1(body, "XyZ");
  EXPECT_TRUE(apm::multipart::ReadForm(r1, maxMemory).has_value());
  std::string over = Body({{name, exact + "v"}});
  apm::multipart::MultipartReader r2(over, "XyZ");
  auto e = apm::multipart::ReadForm(r2, maxMemory);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code, apm::multipart::MultipartErrc::TooLarge);

  // Two fields share the budget.
  std::string half(static_cast<size_t>(budget / 2), 'v');
  // Each field costs 5505024 + 1 + 200 = 5505225 bytes. One fits, but two need 11010450, which is
  // 402 over the budget.
  std::string two = Body({{"a", half}, {"b", half}});
  apm::multipart::MultipartReader r3(two, "XyZ");
  EXPECT_FALSE(apm::multipart::ReadForm(r3, maxMemory).has_value());
}

TEST(MultipartReader, FilesDoNotFailTheBudget) {
  apm::multipart::MultipartWriter w("b");
  w.CreateFormFile("up", "dir/big.bin");
  // 2 MiB is four times the maxMemory passed to ReadForm below.
  w.Write(std::string(2 << 20, 'x'));
  w.CreateFormField("metadata");
  w.Write("m");
  w.Close();
  apm::multipart::MultipartReader r(w.Bytes(), "b");
  auto f = apm::multipart::ReadForm(r, 524288);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  // The directory in front of the filename is gone after the round trip.
  EXPECT_EQ(f->file.at("up").front().filename, "big.bin");
  EXPECT_EQ(f->file.at("up").front().content.size(), size_t{2} << 20);
  EXPECT_EQ(f->FirstValue("metadata").value(), "m");
}

TEST(MultipartReader, TruncatedHeaderEndsFormQuietly) {
  // The body stops inside the header of the second part. ReadForm takes that as the end and keeps
  // the fields read before it.
  apm::multipart::MultipartReader r("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nA\r\n--b\r\nX: y", "b");
  auto f = apm::multipart::ReadForm(r, 1000);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->FirstValue("a").value(), "A");
}

TEST(ParseQuery, Validity) {
  EXPECT_TRUE(apm::multipart::ParseQuery("").has_value());
  // The empty piece between the two ampersands is dropped, and "c" counts as a pair without an
  // equals sign, which makes three. A plus sign becomes a blank and %21 an exclamation mark.
  auto q = apm::multipart::ParseQuery("a=1&b=x+y%21&&c");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->size(), 3u);
  EXPECT_EQ((*q)[1].second, "x y!");
  // A semicolon is an error and not a second kind of separator.
  EXPECT_FALSE(apm::multipart::ParseQuery("a=1;b=2").has_value());
  EXPECT_FALSE(apm::multipart::ParseQuery("a=%zz").has_value());
  EXPECT_FALSE(apm::multipart::ParseQuery("a=%4").has_value());
  std::string body = Body({{"metadata", "m"}});
  // A bad query string fails the form even though the body is well formed.
  EXPECT_FALSE(apm::multipart::ParseMultipartForm("multipart/form-data; boundary=XyZ", "x=;", body, 100).has_value());
  EXPECT_TRUE(apm::multipart::ParseMultipartForm("multipart/form-data; boundary=XyZ", "x=1", body, 100).has_value());
}

}  // namespace
