/*
 * Builds a P-256 key and an X.509 certificate in memory and hands both back as PEM text.
 * makeLocalhostCertificate fills the certificate field by field, signs it once they are all set,
 * then writes certificate and key to memory BIOs that drain copies into strings. Smart pointers
 * own the OpenSSL objects it creates, so an early return frees what was made so far; failure turns
 * the name of the step into the error text.
 */
#include "testing/tls_cert.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace subdms::detail {

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

constexpr long kBackdateSeconds = 60 * 60;
constexpr long kValiditySeconds = 365L * 24 * 60 * 60;
constexpr int kSerialBits = 64;

std::unexpected<std::string> failure(const char* step) {
  return std::unexpected(std::string("TLS certificate: ") + step + " failed");
}

bool setRandomSerial(X509* cert) {
  BignumPtr serial(BN_new());
  // TOP_ANY leaves the top bit free to be zero, so the serial has at most 64 bits and may have
  // fewer.
  if (!serial || !BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)) {
    return false;
  }
  // Writes into the integer the certificate already owns, so there is nothing to hand over or
  // free.
  return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  // X509_add_ext adds a copy at the end (-1), so the smart pointer still frees its own.
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes must be copied before the BIO is freed.
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

}  // namespace

std::expected<SelfSignedCertificate, std::string> makeLocalhostCertificate(
    const std::vector<std::string>& extraNames) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return failure("EC key generation");
  CertPtr cert(X509_new());
  // X.509 counts versions from zero: 2 means v3, which extensions require.
  if (!cert || !X509_set_version(cert.get(), 2)) return failure("X509_new");
  if (!setRandomSerial(cert.get())) return failure("serial number");
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds)) {
    return failure("validity");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), name)) {
    return failure("subject name");
  }
  if (!X509_set_pubkey(cert.get(), key.get())) return failure("public key");
  std::string altNames = "DNS:localhost,IP:127.0.0.1";
  for (const auto& extra : extraNames) altNames += ",DNS:" + extra;
  if (!addExtension(cert.get(), NID_subject_alt_name, altNames.c_str()) ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth")) {
    return failure("extensions");
  }
  // Signing comes last because the signature covers the fields set above.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return failure("signing");

  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || !PEM_write_bio_X509(certBio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return failure("PEM encoding");
  }
  return SelfSignedCertificate{drain(certBio.get()), drain(keyBio.get())};
}

}  // namespace subdms::detail
