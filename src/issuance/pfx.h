#pragma once

#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "base/error.h"
#include "base/handles.h"
#include "issuance/bytes.h"

// The issued chain as the registration server hands it out (a P7B), and the
// PFX the user takes away: the key made on this machine with that chain.
namespace zavivede::issuance {

// The certificates of the PKCS#7 SignedData in the text's first PEM block
// (whatever its label), BER accepted, in the order the file lists them.
Result<std::vector<X509Cert>> readP7bCertificates(std::string_view p7bText);

// A PKCS#12 file (RFC 7292): first the holder's certificate with a localKeyId
// (the SHA-1 of its DER) and then the authority's certificates in chain order,
// under pbeWithSHAAnd40BitRC2-CBC; then the key in a shrouded key bag under
// pbeWithSHAAnd3-KeyTripleDES-CBC with the same localKeyId; 2048 iterations
// and 8-byte salts; an HMAC-SHA-1 MAC with one iteration. The password is
// used as PKCS#12 prescribes (BMPString). The key must belong to the holder.
// RC2 comes from OpenSSL's legacy provider, loaded here into a library
// context of our own; when it is missing the error says so.
Result<Bytes> buildPfx(EVP_PKEY* key, const X509* holder, const std::vector<const X509*>& authorities,
                       std::string_view password);

// The PFX for a P7B's list: the last certificate is the holder's, the earlier
// ones are the authority's chain in their order.
Result<Bytes> buildPfxFromChain(EVP_PKEY* key, const std::vector<X509Cert>& p7bOrder, std::string_view password);

}  // namespace zavivede::issuance
