#pragma once

// Small helpers the signing tests share.
#include "platform/identity/memory_identity_store.h"
#include "kit/test_certs.h"

namespace zavivede::signing_test {

// The store's record of a test certificate and its key.
inline platform::MemoryIdentityStore::Entry entryFor(const testing::TestCertificate& certificate) {
  return {.certificateDer = certificate.der, .key = certificate.key};
}

}  // namespace zavivede::signing_test
