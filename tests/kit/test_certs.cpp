/*
 * Makes keys and self-signed X.509 certificates in memory and converts them to DER, PEM, PKCS#12
 * and hex. The shorter makeCertificate overloads fill in a key or a subject and end in the one
 * that takes both, which builds, signs and encodes the certificate. The alias is a hash of the DER
 * bytes, so it is computed after encoding. makePkcs12 starts again from those DER bytes and the
 * shared key.
 */
#include "kit/test_certs.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "base/handles.h"

namespace zavivede::testing {
namespace {

[[noreturn]] void failWith(const std::string& what) { throw std::runtime_error("test certificate: " + what); }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

std::shared_ptr<EVP_PKEY> generateTestKey(TestKeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case TestKeyType::Rsa2048: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); break;
    case TestKeyType::EcP256: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case TestKeyType::Ed25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  if (!key) failWith("key generation failed");
  return std::shared_ptr<EVP_PKEY>(PKey(key));
}

TestCertificate makeCertificate(const std::vector<SubjectEntry>& subject, std::shared_ptr<EVP_PKEY> key) {
  X509Cert x509(X509_new());
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x509.get(), 2);
  Bignum serial(BN_new());
  BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x509.get()));
  // Validity starts an hour in the past, so a small clock difference does not make the certificate
  // not yet valid; it ends 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(x509.get());
  for (const SubjectEntry& entry : subject) {
    // The -1 and 0 append each entry as a name part of its own, which keeps the caller's order.
    if (!X509_NAME_add_entry_by_txt(name, entry.field.c_str(), MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(entry.value.data()),
                                    static_cast<int>(entry.value.size()), -1, 0)) {
      failWith("bad subject entry " + entry.field);
    }
  }
  // The issuer is copied from the finished subject, so this must follow the loop; equal names and
  // a signature by the certificate's own key make it self-signed.
  X509_set_issuer_name(x509.get(), name);
  X509_set_pubkey(x509.get(), key.get());
  // Ed25519 hashes the message itself, so OpenSSL wants a null digest for it; RSA and EC sign a
  // SHA-256 digest.
  bool digestless = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519;
  if (X509_sign(x509.get(), key.get(), digestless ? nullptr : EVP_sha256()) <= 0) failWith("signing failed");

  TestCertificate made;
  made.key = key;
  unsigned char* der = nullptr;
  int length = i2d_X509(x509.get(), &der);
  OpensslMemory<unsigned char> encoded(der);
  if (length <= 0) failWith("encoding failed");
  made.der.assign(encoded.get(), encoded.get() + length);

  Bio certBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certBio.get(), x509.get());
  made.pem = bioText(certBio.get());
  Bio keyBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  made.keyPem = bioText(keyBio.get());
  made.alias = sha256Hex(made.der);
  return made;
}

TestCertificate makeCertificate(const std::vector<SubjectEntry>& subject, TestKeyType type) {
  return makeCertificate(subject, generateTestKey(type));
}

TestCertificate makeCertificate(std::string_view cn, TestKeyType type) {
  return makeCertificate({{"O", "zavivede tests"}, {"CN", std::string(cn)}}, type);
}

std::vector<uint8_t> makePkcs12(const TestCertificate& certificate, const std::string& friendlyName,
                                const std::string& password) {
  // d2i_X509 moves the pointer it is given, so it gets a separate one.
  const unsigned char* cursor = certificate.der.data();
  X509Cert x509(d2i_X509(nullptr, &cursor, static_cast<long>(certificate.der.size())));
  if (!x509) failWith("cannot read back the certificate");
  // The zeros choose OpenSSL's default algorithms and iteration counts; the null before them means
  // no extra CA certificates.
  Pkcs12 p12(
      PKCS12_create(password.c_str(), friendlyName.c_str(), certificate.key.get(), x509.get(), nullptr, 0, 0, 0, 0, 0));
  if (!p12) failWith("PKCS#12 assembly failed");
  unsigned char* der = nullptr;
  int length = i2d_PKCS12(p12.get(), &der);
  OpensslMemory<unsigned char> encoded(der);
  if (length <= 0) failWith("PKCS#12 encoding failed");
  return std::vector<uint8_t>(encoded.get(), encoded.get() + length);
}

std::string toHex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0xf]);
  }
  return hex;
}

std::vector<uint8_t> fromHex(std::string_view hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("not hex");
  };
  if (hex.size() % 2) throw std::runtime_error("odd hex");
  std::vector<uint8_t> bytes;
  // Two digits make a byte, the first as its high half: "a7" gives 10 << 4 | 7, which is 167. The
  // even length checked above keeps i + 1 in range.
  for (size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(value(hex[i]) << 4 | value(hex[i + 1])));
  return bytes;
}

std::string sha256Hex(std::span<const uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return toHex(std::span<const uint8_t>(digest, length));
}

}  // namespace zavivede::testing
