#include "platform/identity/identity_store.h"

#include <fmt/format.h>

#include "platform/identity/certificate_facts.h"

namespace zavivede::platform {

std::string_view hashName(HashKind hash) {
  switch (hash) {
    case HashKind::Sha1: return "SHA-1";
    case HashKind::Sha224: return "SHA-224";
    case HashKind::Sha256: return "SHA-256";
    case HashKind::Sha384: return "SHA-384";
    case HashKind::Sha512: return "SHA-512";
  }
  return "unknown hash";
}

size_t digestSize(HashKind hash) {
  switch (hash) {
    case HashKind::Sha1: return 20;
    case HashKind::Sha224: return 28;
    case HashKind::Sha256: return 32;
    case HashKind::Sha384: return 48;
    case HashKind::Sha512: return 64;
  }
  return 0;
}

Result<void> checkDigestLength(HashKind hash, std::span<const uint8_t> digest) {
  if (digest.size() == digestSize(hash)) return {};
  return fail(fmt::format("Invalid digest: {} bytes, a {} digest has {}", digest.size(), hashName(hash), digestSize(hash)));
}

KeyKind Identity::keyKind() const {
  auto der = certificate();
  return der ? certificateKeyKind(*der) : KeyKind::Other;
}

namespace {

// Holds nothing and changes never, so one serves every caller.
class NoIdentityStore : public IdentityStore {
 public:
  Result<std::vector<std::unique_ptr<Identity>>> identities() override {
    return std::vector<std::unique_ptr<Identity>>{};
  }
  std::optional<uint64_t> changeMark() override { return 0; }
};

}  // namespace

IdentityStore& noIdentityStore() {
  static NoIdentityStore none;
  return none;
}

std::string_view keyKindName(KeyKind kind) {
  switch (kind) {
    case KeyKind::Rsa: return "RSA";
    case KeyKind::Ec: return "EC";
    case KeyKind::Other: return "other";
  }
  return "other";
}

}  // namespace zavivede::platform
