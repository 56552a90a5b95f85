// A self-signed TLS certificate for the loopback host, made in-process at
// start-up, so that tests need no key material on disk.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace subdms::detail {

struct SelfSignedCertificate {
  std::string certificatePem;  // the X.509 certificate, PEM
  std::string privateKeyPem;   // its EC P-256 key, PKCS#8 PEM
};

// A certificate for CN=localhost with the subject alternative names
// localhost and 127.0.0.1 (and the DNS names in extraNames), valid from an
// hour ago for a year, signed by its own key. The error text names the
// OpenSSL step that failed.
std::expected<SelfSignedCertificate, std::string> makeLocalhostCertificate(
    const std::vector<std::string>& extraNames = {});

}  // namespace subdms::detail
