#include "platform/identity/certificate_facts.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/codecs.h"
#include "base/handles.h"

namespace zavivede::platform {
namespace {

Result<X509Cert> parseCertificate(std::span<const uint8_t> der) {
  const unsigned char* cursor = der.data();
  X509Cert certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // Bytes after the certificate would end up in the PEM and the alias.
  if (!certificate || cursor != der.data() + der.size()) return fail("Not a DER certificate");
  return certificate;
}

}  // namespace

Result<std::string> certificateCommonName(std::span<const uint8_t> der) {
  auto certificate = parseCertificate(der);
  if (!certificate) return std::unexpected(certificate.error());
  const X509_NAME* subject = X509_get_subject_name(certificate->get());
  int last = -1;
  for (int at = -1; (at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0;) last = at;
  if (last < 0) return std::string();
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  OpensslMemory<unsigned char> owned(utf8);
  if (length < 0) return fail("The common name is not a readable string");
  return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<size_t>(length));
}

std::string pemCertificate(std::span<const uint8_t> der) {
  std::string base64(4 * ((der.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(), static_cast<int>(der.size()));
  base64.resize(static_cast<size_t>(written));
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t at = 0; at < base64.size(); at += 64) {
    pem.append(base64, at, 64);
    pem.push_back('\n');
  }
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

std::string certificateAlias(std::span<const uint8_t> der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  return toHex(std::span<const uint8_t>(digest));
}

KeyKind certificateKeyKind(std::span<const uint8_t> der) {
  auto certificate = parseCertificate(der);
  if (!certificate) return KeyKind::Other;
  // The algorithm of the public key as the certificate names it: decoding the
  // key itself (an EC group made for every call) would cost ten times more.
  ASN1_OBJECT* algorithm = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(certificate->get())) != 1) {
    return KeyKind::Other;
  }
  switch (OBJ_obj2nid(algorithm)) {
    // A key of an RSA-PSS certificate is an RSA key to the store.
    case NID_rsaEncryption:
    case NID_rsassaPss: return KeyKind::Rsa;
    case NID_X9_62_id_ecPublicKey: return KeyKind::Ec;
    default: return KeyKind::Other;
  }
}

}  // namespace zavivede::platform
