/*
 * Looks for a certificate and key on disk, reads a certificate's expiry, and builds a self-signed
 * replacement pair. Generation follows a fixed order of serial, key, subject, extensions,
 * signature and PEM text, and only then touches the files, so a failure before the writes leaves
 * both paths as they were. OpenSSL failures travel through its error queue into SslError, system
 * call failures through errno into SysError, and both reach the caller as std::expected errors.
 */
#include "proxy/cert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace proxy {
namespace {

// The free function is a template argument, so the deleter has no state and each alias releases
// with the matching OpenSSL call. GENERAL_NAMES_free also frees the names on the stack, which is
// why NamesPtr owns whatever was pushed.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Reports the oldest queued error and drops the rest, so that a leftover cannot be blamed for a
// later, unrelated failure.
std::string SslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

std::string SysError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// Present means the lookup succeeded; absence is an answer, not an error.
std::expected<bool, std::string> Present(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(SysError("stat", path, errno));
}

// PrintableString where the text allows it, else UTF8String, as other X.509
// tools encode names.
int NameStringType(const std::string& s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr(" '()+,-./:=?*", c) != nullptr;
    // strchr also matches the terminating null, so a zero byte needs its own test. An underscore,
    // as in "my_host", is enough to select UTF8String.
    if (!ok || c == 0) return V_ASN1_UTF8STRING;
  }
  return V_ASN1_PRINTABLESTRING;
}

bool AddNameEntry(X509_NAME* name, int nid, const std::string& value) {
  // Entries are added with an explicit string type: the country "Deutschland"
  // is longer than the two letters OpenSSL's table would insist on.
  X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_NID(nullptr, nid, NameStringType(value),
                                                         reinterpret_cast<const unsigned char*>(value.data()),
                                                         static_cast<int>(value.size()));
  if (!entry) return false;
  // The name receives a copy, so the entry is freed here whether or not the call succeeds. -1
  // appends and 0 starts a new component, which keeps the order of the calls.
  int ok = X509_NAME_add_entry(name, entry, -1, 0);
  X509_NAME_ENTRY_free(entry);
  return ok == 1;
}

bool AddExtension(X509* cert, int nid, bool critical, void* value) {
  // The value is only encoded and the certificate copies the extension, so the caller still owns
  // the value and ExtPtr frees the temporary.
  ExtPtr ext(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Writes the data to a new file beside `path` and renames it over `path`. A
// link planted at `path` is replaced, never written through; an existing file
// never keeps looser permissions than `mode`; and a write that fails (a full
// disk) is reported and leaves what was at `path` as it was, rather than a
// cut-short key that every later start would find and fail to load.
std::expected<void, std::string> ReplaceFile(const std::string& path, mode_t mode, const std::string& data) {
  // mkstemp overwrites the X's in place, so tmp afterwards holds the real name that unlink and
  // rename need.
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());  // created exclusively, mode 0600
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  // errno is passed in as a value because close and unlink may change it before the message is
  // built.
  const auto fail = [&](const char* op, int err, bool open) -> std::expected<void, std::string> {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(SysError(op, path, err));
  };
  // The mode less the process's file-creation mask, as open() would give it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022, mode 0666 becomes 0644 while 0600 stays 0600.
  if (::fchmod(fd, mode & ~mask) != 0) return fail("chmod", errno, true);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail("write", errno, true);
    off += static_cast<size_t>(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("write", errno, true);
  if (::close(fd) != 0) return fail("close", errno, false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno, false);
  return {};
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

std::expected<bool, std::string> CertificateExists(const std::string& certPath, const std::string& keyPath) {
  auto cert = Present(certPath);
  if (!cert || !*cert) return cert;
  return Present(keyPath);
}

std::expected<std::chrono::system_clock::time_point, std::string> GetCertificateExpirationTime(
    const std::string& certPath) {
  std::ifstream in(certPath, std::ios::binary);
  if (!in) return std::unexpected(SysError("open", certPath, errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(SysError("read", certPath, EIO));
  std::string pem = ss.str();

  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    ERR_clear_error();
    return std::unexpected("failed to parse proxy certificate as PEM");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_X509 advances the pointer it is given, so a copy is passed and der keeps the address to
  // free.
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  OPENSSL_free(der);
  if (!cert) return std::unexpected(SslError("x509: failed to parse certificate"));

  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1)
    return std::unexpected(SslError("x509: invalid validity time"));
  // The broken-down time is UTC; mktime would shift it by the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::vector<std::vector<unsigned char>> ipListIfHostnameIsIp(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return {{buf, buf + 4}};
  if (host.find('%') == std::string::npos && inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char v4mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, v4mapped, 12) == 0) return {{buf + 12, buf + 16}};
    return {{buf, buf + 16}};
  }
  return {};
}

std::expected<void, std::string> GenerateCertificate(const std::string& certPath, const std::string& keyPath,
                                                     const std::string& host) {
  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1)
    return std::unexpected(SslError("failed to generate serial number"));
  BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));

  std::time_t notBefore = std::time(nullptr);
  // 94,608,000 seconds are 1095 days of 86,400 seconds, three years without a leap day.
  std::time_t notAfter = notBefore + kCertificateValiditySeconds;
  auto ips = ipListIfHostnameIsIp(host);

  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) return std::unexpected(SslError("failed to generate private key"));

  // A dNSName is an IA5String, limited to 7-bit characters, so an internationalized name has to be
  // passed in its ASCII form.
  for (unsigned char c : host)
    if (c >= 0x80) return std::unexpected("x509: SAN dNSName \"" + host + "\" is malformed: not ASCII");

  X509Ptr cert(X509_new());
  bool ok = cert && serial && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1;
  // The subject belongs to the certificate and is filled in place. The issuer is copied from it,
  // so that copy must come after the last entry; equal names mark the certificate as self-issued.
  X509_NAME* subject = ok ? X509_get_subject_name(cert.get()) : nullptr;
  ok = ok && AddNameEntry(subject, NID_countryName, "Deutschland") &&
       AddNameEntry(subject, NID_organizationName, "Quorvane") && AddNameEntry(subject, NID_commonName, host) &&
       X509_set_issuer_name(cert.get(), subject) == 1;
  // Past this point cert is non-null. Later failures only clear ok, so the temporaries below are
  // still freed before the final check.
  if (!ok) return std::unexpected(SslError("failed to create certificate"));

  // Key usage: digital signature, key encipherment, certificate signing.
  ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
  // Bits count from the most significant: 0, 2 and 5 make the byte 0xA4.
  ok = usage && ASN1_BIT_STRING_set_bit(usage, 0, 1) && ASN1_BIT_STRING_set_bit(usage, 2, 1) &&
       ASN1_BIT_STRING_set_bit(usage, 5, 1) && AddExtension(cert.get(), NID_key_usage, true, usage);
  ASN1_BIT_STRING_free(usage);

  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  ok = ok && eku && sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth)) > 0 &&
       AddExtension(cert.get(), NID_ext_key_usage, false, eku);
  sk_ASN1_OBJECT_free(eku);  // the objects are static

  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  // 0xff is how DER encodes true. The path length stays null, so none is written.
  if (bc) bc->ca = 0xff;
  ok = ok && bc && AddExtension(cert.get(), NID_basic_constraints, true, bc);
  BASIC_CONSTRAINTS_free(bc);

  NamesPtr names(sk_GENERAL_NAME_new_null());
  auto addName = [&](int type, const unsigned char* data, size_t len) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    // Until set0_value, gn and s are freed separately; afterwards gn owns s, and after a
    // successful push names owns gn.
    if (!gn || !s || ASN1_STRING_set(s, data, static_cast<int>(len)) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_STRING_free(s);
      return false;
    }
    GENERAL_NAME_set0_value(gn, type, s);
    if (sk_GENERAL_NAME_push(names.get(), gn) > 0) return true;
    GENERAL_NAME_free(gn);
    return false;
  };
  ok = ok && names && addName(GEN_DNS, reinterpret_cast<const unsigned char*>(host.data()), host.size());
  for (const auto& ip : ips) ok = ok && addName(GEN_IPADD, ip.data(), ip.size());
  ok = ok && AddExtension(cert.get(), NID_subject_alt_name, false, names.get());

  // Subject key identifier: leftmost 160 bits of SHA-256 over the public key bits.
  const ASN1_BIT_STRING* pubBits = X509_get0_pubkey_bitstr(cert.get());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ok = ok && pubBits && SHA256(pubBits->data, static_cast<size_t>(pubBits->length), digest);
  ASN1_OCTET_STRING* ski = ASN1_OCTET_STRING_new();
  ok = ok && ski && ASN1_OCTET_STRING_set(ski, digest, 20) == 1 &&
       AddExtension(cert.get(), NID_subject_key_identifier, false, ski);
  ASN1_OCTET_STRING_free(ski);

  // The signature covers the extensions, so it has to come after the last of them.
  ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return std::unexpected(SslError("failed to create certificate"));

  BioPtr certPem(BIO_new(BIO_s_mem()));
  BioPtr keyPem(BIO_new(BIO_s_mem()));
  if (!certPem || !keyPem || PEM_write_bio_X509(certPem.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(SslError("failed to encode certificate"));

  if (auto r = ReplaceFile(certPath, 0666, BioText(certPem.get())); !r) return r;
  return ReplaceFile(keyPath, 0600, BioText(keyPem.get()));
}

}  // namespace proxy
