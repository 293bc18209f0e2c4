// The proxy's TLS certificate: existence check, expiry, and self-signed generation.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace proxy {

// Whether both files are present (any kind of file). A lookup failure other
// than absence (permission denied on a directory, say) is an error.
std::expected<bool, std::string> CertificateExists(const std::string& certPath, const std::string& keyPath);

// End of validity of the first PEM block of the file, parsed as an X.509 certificate.
std::expected<std::chrono::system_clock::time_point, std::string> GetCertificateExpirationTime(
    const std::string& certPath);

// Writes a new RSA 2048 key and a self-signed certificate for host (used whole).
std::expected<void, std::string> GenerateCertificate(const std::string& certPath, const std::string& keyPath,
                                                     const std::string& host);

// The host as its binary address (4 bytes for IPv4, 16 for IPv6) when it is an
// IP address, else empty.
std::vector<std::vector<unsigned char>> ipListIfHostnameIsIp(const std::string& host);

inline constexpr long kCertificateValiditySeconds = 94'608'000;

}  // namespace proxy
