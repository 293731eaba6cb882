#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/error.h"
#include "platform/identity/batch_signer.h"
#include "platform/identity/identity_index.h"
#include "platform/identity/identity_store.h"

namespace zavivede::signing {

// Signs each digest (hex text, upper or lower case; its length chooses the
// hash) with the identity whose certificate has exactly this common name and
// alias; when several match, the last one in the store's order. Gives one
// lowercase hex signature per digest, in order, or an error and nothing else.
// Writes the common name of every readable identity on standard output, and
// logs "Hash Len <n>" for every digest, in order, through `out` (the
// request's, so masked with its secrets). Every digest is checked
// before any is signed; the signing itself is done on the calling thread.
Result<std::vector<std::string>> signWithMyIdentity(platform::IdentityStore& store, std::string_view cn,
                                                    std::string_view alias,
                                                    const std::vector<std::string>& messageHashes,
                                                    const console::Output& out = console::Output());

// The same, spread over the threads given.
Result<std::vector<std::string>> signWithMyIdentity(platform::IdentityStore& store, std::string_view cn,
                                                    std::string_view alias,
                                                    const std::vector<std::string>& messageHashes,
                                                    const platform::SigningThreads& threads,
                                                    const console::Output& out = console::Output());

// The same through the index of the user's identities: the store is listed
// only when it changed, and the chosen identity's key is kept between calls.
Result<std::vector<std::string>> signWithMyIdentity(platform::IdentityIndex& index, std::string_view cn,
                                                    std::string_view alias,
                                                    const std::vector<std::string>& messageHashes,
                                                    const platform::SigningThreads& threads,
                                                    const console::Output& out = console::Output());

// Decodes and checks every digest of a transaction, in order, for a key of
// that kind, before any is signed, logging "Hash Len <n>" for each: a digest
// that is no hex text, has a length the hash it stands for does not, or is
// one the agent does not sign with (SHA-224, a key neither RSA nor EC) fails
// the whole batch.
Result<std::vector<platform::DigestToSign>> checkDigests(const std::vector<std::string>& messageHashes,
                                                         platform::KeyKind keyKind, const console::Output& out);

// The hash a digest of that many hex characters is taken to be; lengths
// outside the known ones count as SHA-256.
platform::HashKind hashForHexLength(size_t hexLength);

}  // namespace zavivede::signing
