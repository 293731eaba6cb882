/*
 * Checks RSA and ECDSA signatures against a digest the caller has already computed; nothing here
 * hashes a message. The certificate entry point parses the DER, takes the public key out and hands
 * over to the RSA or the ECDSA check by key type. The RSA path opens the signature and compares
 * the bytes inside, while the ECDSA path checks the encoding first and the mathematics second.
 * Each check stops at its first failure and says in the result what went wrong.
 */
#include "kit/signature_check.h"

#include <openssl/ecdsa.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "base/handles.h"
#include "kit/test_certs.h"

namespace zavivede::testing {
namespace {

using platform::HashKind;

// DER prefixes of the DigestInfo of each hash, up to the digest's OCTET STRING
// header (RFC 8017, 9.2 note 1).
std::vector<uint8_t> digestInfoPrefix(HashKind hash) {
  switch (hash) {
    case HashKind::Sha1: return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case HashKind::Sha224:
      return {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
    case HashKind::Sha256:
      return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case HashKind::Sha384:
      return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case HashKind::Sha512:
      return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  }
  // Reached only for a value outside the listed kinds; the expected block would then be the bare
  // digest.
  return {};
}

}  // namespace

::testing::AssertionResult isPkcs1v15Signature(EVP_PKEY* publicKey, HashKind hash, std::span<const uint8_t> digest,
                                               std::span<const uint8_t> signature) {
  if (EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_RSA) return ::testing::AssertionFailure() << "not an RSA key";
  size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(publicKey));
  // A signature keeps its leading zero bytes, so a 2048-bit key needs exactly 256 bytes.
  if (signature.size() != modulus) {
    return ::testing::AssertionFailure() << "signature has " << signature.size() << " bytes, modulus " << modulus;
  }
  PKeyCtx context(EVP_PKEY_CTX_new(publicKey, nullptr));
  std::vector<uint8_t> opened(modulus);
  // Goes in as the buffer's capacity and comes back as the number of bytes recovered, hence the
  // resize below.
  size_t length = opened.size();
  // No digest algorithm is set on the context on purpose of the comparison: with one set, OpenSSL
  // would check and strip the DigestInfo and return the digest alone.
  if (EVP_PKEY_verify_recover_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_verify_recover(context.get(), opened.data(), &length, signature.data(), signature.size()) <= 0) {
    return ::testing::AssertionFailure() << "not a PKCS#1 v1.5 block under this key";
  }
  opened.resize(length);
  std::vector<uint8_t> expected = digestInfoPrefix(hash);
  expected.insert(expected.end(), digest.begin(), digest.end());
  // Comparing whole blocks also catches a wrong hash identifier or extra bytes around a correct
  // digest.
  if (opened != expected) {
    return ::testing::AssertionFailure() << "signed block " << toHex(opened) << ", expected DigestInfo "
                                         << toHex(expected);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult isEcdsaDerSignature(EVP_PKEY* publicKey, std::span<const uint8_t> digest,
                                               std::span<const uint8_t> signature) {
  if (EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_EC) return ::testing::AssertionFailure() << "not an EC key";
  const unsigned char* cursor = signature.data();
  EcdsaSig parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size())));
  // The parser moves the cursor past what it consumed, so a cursor short of the end means trailing
  // bytes.
  if (!parsed || cursor != signature.data() + signature.size()) {
    return ::testing::AssertionFailure() << "not a DER ECDSA signature: " << toHex(signature);
  }
  unsigned char* reencoded = nullptr;
  int length = i2d_ECDSA_SIG(parsed.get(), &reencoded);
  OpensslMemory<unsigned char> owned(reencoded);
  // The length must be compared first, because std::equal reads signature.size() bytes from the
  // re-encoded buffer.
  bool strict = length == static_cast<int>(signature.size()) &&
                std::equal(signature.begin(), signature.end(), owned.get());
  if (!strict) return ::testing::AssertionFailure() << "ECDSA signature is not strict DER";
  PKeyCtx context(EVP_PKEY_CTX_new(publicKey, nullptr));
  // EVP_PKEY_verify gives 0 for a mismatch and a negative value for an error, so only 1 counts as
  // success.
  if (EVP_PKEY_verify_init(context.get()) <= 0 ||
      EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1) {
    return ::testing::AssertionFailure() << "ECDSA signature does not verify";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult verifiesWithCertificate(std::span<const uint8_t> certificateDer, HashKind hash,
                                                   std::span<const uint8_t> digest,
                                                   std::span<const uint8_t> signature) {
  const unsigned char* cursor = certificateDer.data();
  X509Cert x509(d2i_X509(nullptr, &cursor, static_cast<long>(certificateDer.size())));
  if (!x509) return ::testing::AssertionFailure() << "certificate does not parse";
  // The key is borrowed from the certificate, so x509 has to stay alive until the chosen check
  // returns.
  EVP_PKEY* publicKey = X509_get0_pubkey(x509.get());
  // Any other key type goes on to the ECDSA check, which turns away non-EC keys itself; the hash
  // kind plays no part there.
  if (EVP_PKEY_get_base_id(publicKey) == EVP_PKEY_RSA) return isPkcs1v15Signature(publicKey, hash, digest, signature);
  return isEcdsaDerSignature(publicKey, digest, signature);
}

}  // namespace zavivede::testing
