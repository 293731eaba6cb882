#include "signing/sign_identity.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/codecs.h"
#include "base/console.h"
#include "signing/inventory.h"

namespace zavivede::signing {
namespace {

using platform::HashKind;
using platform::KeyKind;

// Refuses the combinations the agent does not sign with, whatever the store
// could do: SHA-224 and keys that are neither RSA nor EC.
std::optional<std::string> refusal(KeyKind key, HashKind hash) {
  if (key == KeyKind::Other) return "Unsupported key type";
  if (hash == HashKind::Sha224) {
    return fmt::format("Unsupported hash {} for an {} key", platform::hashName(hash), platform::keyKindName(key));
  }
  return std::nullopt;
}

}  // namespace

// The lines come out in document order whatever threads sign later, and a
// bad digest anywhere costs no signature.
Result<std::vector<platform::DigestToSign>> checkDigests(const std::vector<std::string>& messageHashes,
                                                         KeyKind keyKind, const console::Output& out) {
  std::vector<platform::DigestToSign> digests;
  digests.reserve(messageHashes.size());
  for (const std::string& messageHash : messageHashes) {
    auto digest = fromHex(messageHash);
    if (!digest) return std::unexpected(digest.error().prefixed("Invalid digest: "));
    out.log(fmt::format("Hash Len {}", messageHash.size()));
    HashKind hash = hashForHexLength(messageHash.size());
    if (auto checked = platform::checkDigestLength(hash, *digest); !checked) return std::unexpected(checked.error());
    if (auto refused = refusal(keyKind, hash)) return fail(ErrorKind::refused, *refused);
    digests.push_back({hash, std::move(*digest)});
  }
  return digests;
}

HashKind hashForHexLength(size_t hexLength) {
  switch (hexLength) {
    case 40: return HashKind::Sha1;
    case 56: return HashKind::Sha224;
    case 64: return HashKind::Sha256;
    case 96: return HashKind::Sha384;
    case 128: return HashKind::Sha512;
    default: return HashKind::Sha256;
  }
}

Result<std::vector<std::string>> signWithMyIdentity(platform::IdentityStore& store, std::string_view cn,
                                                    std::string_view alias,
                                                    const std::vector<std::string>& messageHashes,
                                                    const console::Output& out) {
  return signWithMyIdentity(store, cn, alias, messageHashes, platform::SigningThreads{}, out);
}

Result<std::vector<std::string>> signWithMyIdentity(platform::IdentityStore& store, std::string_view cn,
                                                    std::string_view alias,
                                                    const std::vector<std::string>& messageHashes,
                                                    const platform::SigningThreads& threads,
                                                    const console::Output& out) {
  platform::IdentityIndex index(store);
  return signWithMyIdentity(index, cn, alias, messageHashes, threads, out);
}

Result<std::vector<std::string>> signWithMyIdentity(platform::IdentityIndex& index, std::string_view cn,
                                                    std::string_view alias,
                                                    const std::vector<std::string>& messageHashes,
                                                    const platform::SigningThreads& threads,
                                                    const console::Output& out) {
  auto lookup = index.find(cn, alias);
  if (!lookup) return std::unexpected(lookup.error());
  // The common names in one write: hundreds of lines cost one system call.
  std::vector<std::string> names;
  names.reserve(lookup->snapshot->identities.size());
  for (const auto& identity : lookup->snapshot->identities) names.push_back(identity->commonName());
  out.lines(names);
  const auto& chosen = lookup->found;
  if (!chosen) return fail("Couldn't find my identity");

  if (auto der = chosen->identity().certificate(); !der) return std::unexpected(der.error());
  auto key = chosen->key();
  if (!key) return std::unexpected(key.error());

  auto digests = checkDigests(messageHashes, (*key)->kind(), out);
  if (!digests) return std::unexpected(digests.error());
  auto signatures = platform::signBatch(**key, *digests, threads);
  if (!signatures) {
    // The key may have gone with its token's login: fetched afresh next time.
    chosen->forgetKey();
    return std::unexpected(signatures.error());
  }

  std::vector<std::string> hex;
  hex.reserve(signatures->size());
  for (const auto& signature : *signatures) hex.push_back(toHex(signature));
  return hex;
}

}  // namespace zavivede::signing
