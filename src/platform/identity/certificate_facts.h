#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/identity/identity_store.h"

// What the agent reads of a certificate, from its DER bytes as the store
// holds them.
namespace zavivede::platform {

// The subject's common name (the last one when there are several, empty when
// there is none); fails when the DER is not a certificate.
Result<std::string> certificateCommonName(std::span<const uint8_t> der);

// One "CERTIFICATE" PEM block: Base64 in lines of 64, every line ending in a
// line feed, no headers.
std::string pemCertificate(std::span<const uint8_t> der);

// The certificate's identity: lowercase hex SHA-256 of its DER bytes.
std::string certificateAlias(std::span<const uint8_t> der);

// The kind of the certificate's public key, which is its private key's;
// Other also when the DER is not a certificate.
KeyKind certificateKeyKind(std::span<const uint8_t> der);

}  // namespace zavivede::platform
