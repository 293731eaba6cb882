#include "signing/sign_identity.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/console.h"
#include "signing/inventory.h"

namespace zavivede::signing {
namespace {

using platform::HashKind;
using platform::KeyKind;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::vector<uint8_t>> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return fail(fmt::format("Invalid digest: odd length hex text ({} characters)", text.size()));
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t at = 0; at < text.size(); at += 2) {
    int high = hexValue(text[at]);
    int low = hexValue(text[at + 1]);
    if (high < 0 || low < 0) {
      return fail(fmt::format("Invalid digest: not a hex digit at position {}", high < 0 ? at : at + 1));
    }
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::string encodeHex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (uint8_t byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0xf]);
  }
  return hex;
}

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
                                                    const std::vector<std::string>& messageHashes) {
  auto identities = store.identities();
  if (!identities) return std::unexpected(identities.error());

  const platform::Identity* chosen = nullptr;
  for (const auto& identity : *identities) {
    auto der = identity->certificate();
    if (!der) continue;
    auto name = certificateCommonName(*der);
    if (!name) continue;
    console::line(*name);
    if (*name == cn && certificateAlias(*der) == alias) chosen = identity.get();
  }
  if (!chosen) return fail("Couldn't find my identity");

  if (auto der = chosen->certificate(); !der) return std::unexpected(der.error());
  auto key = chosen->privateKey();
  if (!key) return std::unexpected(key.error());
  KeyKind keyKind = (*key)->kind();

  std::vector<std::string> signatures;
  signatures.reserve(messageHashes.size());
  for (const std::string& messageHash : messageHashes) {
    auto digest = decodeHex(messageHash);
    if (!digest) return std::unexpected(digest.error());
    console::log(fmt::format("Hash Len {}", messageHash.size()));
    HashKind hash = hashForHexLength(messageHash.size());
    if (digest->size() != platform::digestSize(hash)) {
      return fail(fmt::format("Invalid digest: {} bytes, a {} digest has {}", digest->size(), platform::hashName(hash),
                              platform::digestSize(hash)));
    }
    if (auto refused = refusal(keyKind, hash)) return fail(*refused);
    auto signature = (*key)->sign(hash, *digest);
    if (!signature) return std::unexpected(signature.error());
    signatures.push_back(encodeHex(*signature));
  }
  return signatures;
}

}  // namespace zavivede::signing
