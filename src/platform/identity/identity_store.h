#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

// The user's store of identities (a certificate together with its private
// key), as the signing subsystem sees it. The agent never holds key material:
// a store signs digests on its behalf.
//
// Implementations are safe for concurrent use: handlers list and sign in
// parallel. Identities and keys handed out keep whatever they need alive, so
// they may outlive the store that produced them.
namespace zavivede::platform {

enum class HashKind { Sha1, Sha224, Sha256, Sha384, Sha512 };

enum class KeyKind { Rsa, Ec, Other };

// "SHA-256" and the like, for messages.
std::string_view hashName(HashKind hash);
// Length in bytes of a digest of that hash.
size_t digestSize(HashKind hash);
// Whether the digest has the length of a digest of that hash: a store signs
// whatever it is given, and a digest of the wrong length would give a
// signature that verifies against nothing.
Result<void> checkDigestLength(HashKind hash, std::span<const uint8_t> digest);
std::string_view keyKindName(KeyKind kind);

// A key that can make any number of signatures at the same time.
inline constexpr size_t kAnyNumberOfSignatures = std::numeric_limits<size_t>::max();

// One digest, decoded and checked, with the hash it was made with.
struct DigestToSign {
  HashKind hash;
  std::vector<uint8_t> digest;
};

using Signatures = std::vector<std::vector<uint8_t>>;

// A private key fetched from the store, usable for any number of signatures.
class SigningKey {
 public:
  virtual ~SigningKey() = default;

  virtual KeyKind kind() const = 0;

  // Signs the digest as given (it is not hashed again) with the key's own
  // scheme: RSA keys give an RSASSA-PKCS1-v1_5 signature over the DigestInfo
  // of `hash` and the digest; EC keys give an ECDSA signature in X9.62 DER.
  // Other key types, and a digest whose length is not that of `hash`, are
  // refused.
  virtual Result<std::vector<uint8_t>> sign(HashKind hash, std::span<const uint8_t> digest) const = 0;

  // How many signatures the key can make at the same time, each called from a
  // thread of its own. A key on a token that holds one session at a time says
  // 1, and its digests are then signed one after the other.
  virtual size_t parallelSignatures() const { return 1; }

  // Says that this many signatures follow at once, before the first of them:
  // a store may make a long batch cheaper to sign.
  virtual void expectSignatures(size_t /*count*/) const {}

  // A key held by another process signs a whole batch there, on that
  // process's own threads, in one exchange rather than one per digest: it
  // gives the batch's outcome as signBatch (batch_signer.h) gives it. Null:
  // the key signs here, one digest at a time through sign().
  virtual std::optional<Result<Signatures>> signElsewhere(std::span<const DigestToSign> /*digests*/) const {
    return std::nullopt;
  }
};

// Where an identity's private key lives, as the signing service is told.
struct TokenPlace {
  // False: in the user's own database, which never asks for a PIN.
  bool onToken = false;
  // The token's slot number; 0 for the user's own database.
  int64_t slot = 0;
  // The token wants its user PIN before the key can be used, and has not had it.
  bool needsLogin = false;
};

// What a token login did.
enum class TokenLogin { AlreadyLoggedIn, LoggedIn };

// One identity of the store.
class Identity {
 public:
  virtual ~Identity() = default;

  // Asked afresh on every call: a token may be logged in meanwhile.
  virtual TokenPlace place() const { return {}; }

  // Presents the user PIN to the identity's token, once; a token that is
  // logged in already is not asked. Fails for an identity that is not on a
  // token, and with the token's refusal (never the PIN) otherwise.
  virtual Result<TokenLogin> logIn(std::string_view /*pin*/) const { return fail("The identity is not on a token"); }

  // The certificate's DER encoding exactly as the store holds it.
  virtual Result<std::vector<uint8_t>> certificate() const = 0;

  // The kind of the identity's key as its certificate's public key says,
  // without fetching the key; Other when the certificate cannot be read.
  virtual KeyKind keyKind() const;

  // Fetches the identity's private key. Callers fetch it once and reuse it.
  virtual Result<std::unique_ptr<SigningKey>> privateKey() const = 0;
};

class IdentityStore {
 public:
  virtual ~IdentityStore() = default;

  // Every identity, in the store's own order, read afresh on each call. An
  // empty or absent store gives an empty list; an error means the store could
  // not be read at all.
  virtual Result<std::vector<std::unique_ptr<Identity>>> identities() = 0;

  // A value that changes whenever what identities() gives may have changed
  // (a certificate added or removed, a token inserted or removed); cheap
  // next to a listing. Null: the store cannot tell, and is listed every time.
  virtual std::optional<uint64_t> changeMark() { return std::nullopt; }
};

// A store without identities, for a context that was given none.
IdentityStore& noIdentityStore();

}  // namespace zavivede::platform
