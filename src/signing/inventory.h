#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/console.h"
#include "base/error.h"
#include "platform/identity/certificate_facts.h"
#include "platform/identity/identity_index.h"
#include "platform/identity/identity_store.h"
#include "signing/certificate.h"

namespace zavivede::signing {

// The identities of the store as records for the signing service, in the
// store's order. Never fails: an identity whose certificate cannot be read or
// parsed is left out, a store that cannot be read gives an empty list. Writes
// the common name of every listed certificate on a line of its own.
Certificates listCertificates(platform::IdentityStore& store, const console::Output& out = console::Output());

// An identity on a token is published with the token's slot, and as needing
// a password until its token is logged in; one in the user's database keeps
// slot 0 and no password.
void placeRecord(Certificate& record, const platform::TokenPlace& place);

// The same through the index of the user's identities: each certificate is
// read and parsed once, until the store changes.
Certificates listCertificates(platform::IdentityIndex& index, const console::Output& out = console::Output());

// The record of one certificate; fails when the DER is not a certificate.
Result<Certificate> certificateRecord(std::span<const uint8_t> der);

// What is read of a certificate: its common name, PEM text and alias.
using platform::certificateAlias;
using platform::certificateCommonName;
using platform::pemCertificate;

}  // namespace zavivede::signing
