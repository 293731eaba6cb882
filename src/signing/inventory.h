#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/console.h"
#include "base/error.h"
#include "platform/identity/identity_store.h"
#include "signing/certificate.h"

namespace zavivede::signing {

// The identities of the store as records for the signing service, in the
// store's order. Never fails: an identity whose certificate cannot be read or
// parsed is left out, a store that cannot be read gives an empty list. Writes
// the common name of every listed certificate on a line of its own.
Certificates listCertificates(platform::IdentityStore& store, const console::Output& out = console::Output());

// The record of one certificate; fails when the DER is not a certificate.
Result<Certificate> certificateRecord(std::span<const uint8_t> der);

// The subject's common name (the last one when there are several, empty when
// there is none); fails when the DER is not a certificate.
Result<std::string> certificateCommonName(std::span<const uint8_t> der);

// One "CERTIFICATE" PEM block: Base64 in lines of 64, every line ending in a
// line feed, no headers.
std::string pemCertificate(std::span<const uint8_t> der);

// The certificate's identity: lowercase hex SHA-256 of its DER bytes.
std::string certificateAlias(std::span<const uint8_t> der);

}  // namespace zavivede::signing
