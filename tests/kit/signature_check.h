#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include "platform/identity/identity_store.h"

// Checks, with OpenSSL alone, that a signature is what a relying party
// expects from the certificate's key.
namespace zavivede::testing {

// RSASSA-PKCS1-v1_5: the signature has the modulus' length and opens, with
// the public key, to exactly the DigestInfo of `hash` around the digest.
::testing::AssertionResult isPkcs1v15Signature(EVP_PKEY* publicKey, platform::HashKind hash,
                                               std::span<const uint8_t> digest, std::span<const uint8_t> signature);

// ECDSA in X9.62 DER (a strict DER SEQUENCE of r and s) that verifies over
// the digest.
::testing::AssertionResult isEcdsaDerSignature(EVP_PKEY* publicKey, std::span<const uint8_t> digest,
                                               std::span<const uint8_t> signature);

// One of the two above, chosen by the certificate's key.
::testing::AssertionResult verifiesWithCertificate(std::span<const uint8_t> certificateDer, platform::HashKind hash,
                                                   std::span<const uint8_t> digest,
                                                   std::span<const uint8_t> signature);

}  // namespace zavivede::testing
