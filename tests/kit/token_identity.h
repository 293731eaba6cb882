#pragma once

#include <string_view>

#include <p11-kit/pkcs11.h>

#include "kit/softhsm_token.h"
#include "kit/test_certs.h"

namespace zavivede::testing {

// Stores the certificate and its private key (RSA or P-256) on the token as a
// card issuer does: a private, sensitive, unextractable key object and a
// certificate object, both labelled and with the same CKA_ID, so that NSS
// takes them for one identity.
void storeTokenIdentity(const SoftHsm& hsm, CK_SLOT_ID slot, const TestCertificate& certificate,
                        std::string_view label);

}  // namespace zavivede::testing
