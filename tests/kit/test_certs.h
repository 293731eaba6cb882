#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Keys and self-signed certificates made in-process with OpenSSL, for stores
// under test.
namespace zavivede::testing {

enum class TestKeyType { Rsa2048, EcP256, Ed25519 };

struct SubjectEntry {
  std::string field;  // "CN", "O", ...
  std::string value;  // UTF-8
};

struct TestCertificate {
  std::shared_ptr<EVP_PKEY> key;
  std::vector<uint8_t> der;
  std::string pem;     // the certificate
  std::string keyPem;  // the private key, unencrypted PKCS#8
  std::string alias;   // lowercase hex SHA-256 of the DER
};

std::shared_ptr<EVP_PKEY> generateTestKey(TestKeyType type);

// A self-signed certificate with the subject's entries in the given order.
TestCertificate makeCertificate(const std::vector<SubjectEntry>& subject, std::shared_ptr<EVP_PKEY> key);
TestCertificate makeCertificate(const std::vector<SubjectEntry>& subject, TestKeyType type);
TestCertificate makeCertificate(std::string_view cn, TestKeyType type);

// The certificate and its key as a PKCS#12 file protected by the password.
std::vector<uint8_t> makePkcs12(const TestCertificate& certificate, const std::string& friendlyName,
                                const std::string& password);

std::string toHex(std::span<const uint8_t> bytes);
std::vector<uint8_t> fromHex(std::string_view hex);
std::string sha256Hex(std::span<const uint8_t> bytes);

}  // namespace zavivede::testing
