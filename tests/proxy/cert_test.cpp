#include "proxy/cert.h"

#include <sys/stat.h>

#include <cstring>
#include <set>

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "test_util.h"

namespace proxy {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

std::unique_ptr<X509, decltype(&X509_free)> Load(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return {x, X509_free};
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(CertificateExists, Outcomes) {
  TempDir dir;
  WriteFile(dir / "c", "x");
  WriteFile(dir / "k", "y");
  EXPECT_EQ(CertificateExists(dir / "c", dir / "k"), true);
  EXPECT_EQ(CertificateExists(dir / "c", dir / "missing"), false);
  EXPECT_EQ(CertificateExists(dir / "missing", dir / "k"), false);
  // Any kind of file counts: a directory too.
  EXPECT_EQ(CertificateExists(dir.path(), dir / "k"), true);
  // A lookup that fails for another reason than absence is an error.
  auto r = CertificateExists(dir / "c/under-a-file", dir / "k");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("under-a-file"), std::string::npos);
}

TEST(GetCertificateExpirationTime, Errors) {
  TempDir dir;
  WriteFile(dir / "garbage", "not a certificate at all");
  auto r = GetCertificateExpirationTime(dir / "garbage");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to parse proxy certificate as PEM");

  // The first block counts whatever its type: a key first is a parse error,
  // not a PEM error.
  ASSERT_TRUE(GenerateCertificate(dir / "c", dir / "k", "web1"));
  WriteFile(dir / "keyfirst", ReadFile(dir / "k") + ReadFile(dir / "c"));
  r = GetCertificateExpirationTime(dir / "keyfirst");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), "failed to parse proxy certificate as PEM");

  EXPECT_FALSE(GetCertificateExpirationTime(dir / "missing"));
}

TEST(GenerateCertificate, ProfileAsSeenByOpenSSL) {
  TempDir dir;
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(GenerateCertificate(dir / "c.pem", dir / "k.pem", "10.0.0.7"));
  auto text = testutil::Run("openssl x509 -noout -text -in " + (dir / "c.pem"));
  for (const char* want :
       {"Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption",
        "Issuer: C = Deutschland, O = Quorvane, CN = 10.0.0.7", "Subject: C = Deutschland, O = Quorvane, CN = 10.0.0.7",
        "Public-Key: (2048 bit)", "Exponent: 65537", "X509v3 Key Usage: critical",
        "Digital Signature, Key Encipherment, Certificate Sign", "TLS Web Server Authentication",
        "X509v3 Basic Constraints: critical", "CA:TRUE", "DNS:10.0.0.7, IP Address:10.0.0.7",
        "X509v3 Subject Key Identifier"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("pathlen"), std::string::npos);
  EXPECT_EQ(text.find("Authority Key Identifier"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "k.pem").rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  // The certificate verifies against itself and the key matches it.
  EXPECT_NE(testutil::Run("openssl verify -CAfile " + (dir / "c.pem") + " " + (dir / "c.pem")).find(": OK"),
            std::string::npos);
  EXPECT_EQ(testutil::Run("openssl x509 -noout -modulus -in " + (dir / "c.pem")),
            testutil::Run("openssl rsa -noout -modulus -in " + (dir / "k.pem")));

  auto cert = Load(dir / "c.pem");
  ASSERT_TRUE(cert);
  // Subject key identifier: leftmost 160 bits of SHA-256 of the public key bits.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bits->data, static_cast<size_t>(bits->length), digest);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get());
  ASSERT_NE(ski, nullptr);
  ASSERT_EQ(ASN1_STRING_length(ski), 20);
  EXPECT_EQ(std::memcmp(ASN1_STRING_get0_data(ski), digest, 20), 0);

  // Validity is exactly 94,608,000 s, starting now.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days * 86400L + secs, kCertificateValiditySeconds);
  auto expiry = GetCertificateExpirationTime(dir / "c.pem");
  ASSERT_TRUE(expiry);
  auto validity = std::chrono::duration_cast<std::chrono::seconds>(*expiry - before).count();
  EXPECT_GE(validity, kCertificateValiditySeconds - 1);
  EXPECT_LE(validity, kCertificateValiditySeconds + 60);
}

TEST(GenerateCertificate, HostTextIsUsedWhole) {
  struct Case {
    std::string host;
    std::string san;
  };
  for (const Case& tc : std::vector<Case>{
           {"web1", "DNS:web1\n"},
           {"a.example, 10.0.0.1", "DNS:a.example, 10.0.0.1\n"},
           {"::1", "DNS:::1, IP Address:0:0:0:0:0:0:0:1"},
           {"2001:db8::7", "DNS:2001:db8::7, IP Address:2001:DB8:0:0:0:0:0:7"},
           {"010.0.0.7", "DNS:010.0.0.7\n"},
       }) {
    TempDir dir;
    ASSERT_TRUE(GenerateCertificate(dir / "c", dir / "k", tc.host)) << tc.host;
    auto text = testutil::Run("openssl x509 -noout -ext subjectAltName -in " + (dir / "c"));
    EXPECT_NE(text.find(tc.san), std::string::npos) << tc.host << ": " << text;
    auto subject = testutil::Run("openssl x509 -noout -subject -nameopt RFC2253 -in " + (dir / "c"));
    EXPECT_NE(subject.find("CN=" + tc.host.substr(0, tc.host.find(','))), std::string::npos) << subject;
  }
}

TEST(GenerateCertificate, NonAsciiHostFailsAndWritesNothing) {
  TempDir dir;
  auto r = GenerateCertificate(dir / "c", dir / "k", "h\xc3\xa9te");
  EXPECT_FALSE(r);
  EXPECT_EQ(CertificateExists(dir / "c", dir / "k"), false);
}

TEST(GenerateCertificate, SerialsDifferAndPermissions) {
  TempDir dir;
  mode_t old = ::umask(022);
  WriteFile(dir / "k2", "old key");
  ::chmod((dir / "k2").c_str(), 0644);
  // A link at the key's path, as someone who can write the folder could plant.
  WriteFile(dir / "elsewhere", "not a key");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "k3").c_str()), 0);
  ASSERT_TRUE(GenerateCertificate(dir / "c1", dir / "k1", "web1"));
  ASSERT_TRUE(GenerateCertificate(dir / "c2", dir / "k2", "web1"));
  ASSERT_TRUE(GenerateCertificate(dir / "c3", dir / "k3", "web1"));
  ::umask(old);
  EXPECT_EQ(Mode(dir / "c1"), 0644u);  // 0666 less the mask
  EXPECT_EQ(Mode(dir / "k1"), 0600u);
  EXPECT_EQ(Mode(dir / "k2"), 0600u);  // a key readable by others is not kept so
  EXPECT_NE(ReadFile(dir / "k2"), "old key");
  struct stat st;
  ASSERT_EQ(::lstat((dir / "k3").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));  // the link is replaced, not written through
  EXPECT_EQ(ReadFile(dir / "elsewhere"), "not a key");
  EXPECT_EQ(Mode(dir / "k3"), 0600u);
  // No temporary file is left beside them: c1..c3, k1..k3 and the link's target.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"c1", "c2", "c3", "elsewhere", "k1", "k2", "k3"}));
  auto a = Load(dir / "c1"), b = Load(dir / "c2");
  ASSERT_TRUE(a && b);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);
}

TEST(GenerateCertificate, UnwritableKeyLeavesCertificateWritten) {
  TempDir dir;
  auto r = GenerateCertificate(dir / "c", dir / "no-such-dir/k", "web1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no-such-dir"), std::string::npos);
  EXPECT_TRUE(GetCertificateExpirationTime(dir / "c"));
}

}  // namespace
}  // namespace proxy
