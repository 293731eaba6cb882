#pragma once

#include <string_view>

// The work files the test mode hands out for its one request code, as
// Base64 text; made by tools/make_issuance_fixtures.sh.
namespace zavivede::issuance::fixtures {

// A key file in the agent's layout (nonce, AES-256-GCM ciphertext of the
// PKCS#1 key, tag).
extern const std::string_view mockedKey;
// The armoured CSR for that key, whose only subject attribute is the code.
extern const std::string_view mockedCsr;
// A PKCS#12 file with that key, its certificate and a test chain.
extern const std::string_view mockedPfx;

}  // namespace zavivede::issuance::fixtures
