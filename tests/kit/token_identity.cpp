/*
 * Writes a test certificate and its private key into a SoftHSM2 token as two PKCS#11 objects. The
 * key's numbers are read out of OpenSSL and the names out of the DER certificate, and both go into
 * attribute templates. The templates hold pointers, not copies, so the values behind them must
 * stay alive until C_CreateObject has run. Both templates are complete before a session is opened,
 * so an unsupported key type throws without touching the token.
 */
#include "kit/token_identity.h"

#include <openssl/core_names.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/handles.h"
#include "platform/pkcs11/pkcs11_error.h"
#include "kit/softhsm_token.h"

namespace zavivede::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// A number of the key, big-endian, at least `width` bytes long.
Bytes keyNumber(EVP_PKEY* key, const char* name, int width = 0) {
  // A BIGNUM does not count leading zero bytes, so a P-256 private number that starts with one
  // zero byte has 31 bytes; width 32 pads it back on the left. Width 0 keeps the shortest form, as
  // the RSA numbers do.
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) throw std::runtime_error(fmt::format("no {} in the key", name));
  Bignum owned(number);
  Bytes out(static_cast<size_t>(std::max(width, BN_num_bytes(number))));
  BN_bn2binpad(number, out.data(), static_cast<int>(out.size()));
  return out;
}

template <typename T, int (*Encode)(const T*, unsigned char**)>
Bytes encoded(const T* value) {
  // Given a null pointer, the i2d function allocates the buffer itself; OpensslMemory frees it
  // after the copy.
  unsigned char* der = nullptr;
  int length = Encode(value, &der);
  if (length <= 0) throw std::runtime_error("cannot encode a part of the certificate");
  OpensslMemory<unsigned char> owned(der);
  return Bytes(der, der + length);
}

// What a certificate object carries beside its value: SoftHSM2 wants the
// subject, NSS finds certificates by issuer and serial number.
struct CertificateNames {
  Bytes subject;
  Bytes issuer;
  Bytes serialNumber;
};

CertificateNames namesOf(const Bytes& certificateDer) {
  const unsigned char* cursor = certificateDer.data();
  X509Cert certificate(d2i_X509(nullptr, &cursor, static_cast<long>(certificateDer.size())));
  if (!certificate) throw std::runtime_error("cannot read the certificate");
  return {encoded<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(certificate.get())),
          encoded<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(certificate.get())),
          encoded<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(certificate.get()))};
}

// For a Bytes argument this overload wins over the template below, which would pass the vector
// object and its sizeof instead of the bytes it holds.
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, Bytes& value) { return {type, value.data(), value.size()}; }

template <typename T>
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, T& value) {
  return {type, &value, sizeof value};
}

}  // namespace

void storeTokenIdentity(const SoftHsm& hsm, CK_SLOT_ID slot, const TestCertificate& certificate,
                        std::string_view label) {
  EVP_PKEY* key = certificate.key.get();
  // The alias is a SHA-256 in hex, so its 64 digits become a 32-byte id, which both objects share.
  Bytes id = fromHex(certificate.alias);
  Bytes labelBytes(label.begin(), label.end());
  Bytes der = certificate.der;
  CertificateNames names = namesOf(der);
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;

  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  // The template takes the address of keyType, so the value set later in the switch is the one the
  // token reads.
  CK_KEY_TYPE keyType = 0;
  std::vector<Bytes> numbers;  // kept alive until the object is made
  std::vector<CK_ATTRIBUTE> keyTemplate = {
      attribute(CKA_CLASS, keyClass),  attribute(CKA_KEY_TYPE, keyType), attribute(CKA_TOKEN, yes),
      attribute(CKA_PRIVATE, yes),     attribute(CKA_SENSITIVE, yes),     attribute(CKA_EXTRACTABLE, no),
      attribute(CKA_SIGN, yes),        attribute(CKA_ID, id),             attribute(CKA_LABEL, labelBytes),
  };
  auto add = [&](CK_ATTRIBUTE_TYPE type, Bytes value) {
    // The value moves into numbers first, so that the attribute points at bytes that outlive this
    // call.
    numbers.push_back(std::move(value));
    keyTemplate.push_back(attribute(type, numbers.back()));
  };
  // Eight is what the RSA case adds; EC adds two.
  numbers.reserve(8);
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      keyType = CKK_RSA;
      add(CKA_MODULUS, keyNumber(key, OSSL_PKEY_PARAM_RSA_N));
      add(CKA_PUBLIC_EXPONENT, keyNumber(key, OSSL_PKEY_PARAM_RSA_E));
      add(CKA_PRIVATE_EXPONENT, keyNumber(key, OSSL_PKEY_PARAM_RSA_D));
      add(CKA_PRIME_1, keyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
      add(CKA_PRIME_2, keyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
      add(CKA_EXPONENT_1, keyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT1));
      add(CKA_EXPONENT_2, keyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT2));
      add(CKA_COEFFICIENT, keyNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
      break;
    case EVP_PKEY_EC:
      keyType = CKK_EC;
      // The curve's OID, prime256v1: the only curve the test keys use.
      add(CKA_EC_PARAMS, Bytes{0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07});
      add(CKA_VALUE, keyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY, 32));
      break;
    default:
      throw std::invalid_argument("token keys are RSA or P-256");
  }

  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
  // The certificate is not private, so a session can see it without a login, unlike the key.
  std::vector<CK_ATTRIBUTE> certificateTemplate = {
      attribute(CKA_CLASS, certificateClass), attribute(CKA_CERTIFICATE_TYPE, certificateType),
      attribute(CKA_TOKEN, yes),              attribute(CKA_PRIVATE, no),
      attribute(CKA_ID, id),                  attribute(CKA_LABEL, labelBytes),
      attribute(CKA_SUBJECT, names.subject),  attribute(CKA_ISSUER, names.issuer),
      attribute(CKA_SERIAL_NUMBER, names.serialNumber), attribute(CKA_VALUE, der),
  };

  // Opened outside the try block, because a failed open leaves no session to close.
  CK_SESSION_HANDLE session = hsm.openSession(slot);
  try {
    // The key object is private, and PKCS#11 lets a session create one only after the user has
    // logged in.
    hsm.loginUser(session);
    CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
    checkPkcs11(hsm.module()->C_CreateObject(session, keyTemplate.data(), keyTemplate.size(), &made),
          "C_CreateObject private key");
    checkPkcs11(hsm.module()->C_CreateObject(session, certificateTemplate.data(), certificateTemplate.size(), &made),
          "C_CreateObject certificate");
  } catch (...) {
    hsm.closeSession(session);
    throw;
  }
  // Closing the last session logs the token out again.
  hsm.closeSession(session);
}

}  // namespace zavivede::testing
