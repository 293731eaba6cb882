#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/identity/identity_store.h"

// The user's identities as the signing routes look them up: each certificate
// read, parsed and hashed once, each key fetched once, kept until the store
// says it changed. Listing a store of hundreds of identities costs
// milliseconds for every one of them (NSS looks up each key), far more than
// the one signature a transaction usually asks for.
namespace zavivede::platform {

// One identity with what was read of it.
class IndexedIdentity {
 public:
  IndexedIdentity(std::shared_ptr<const Identity> identity, std::vector<uint8_t> der, std::string commonName);

  const Identity& identity() const { return *identity_; }
  const std::vector<uint8_t>& der() const { return der_; }
  const std::string& commonName() const { return commonName_; }
  const std::string& alias() const { return alias_; }
  const std::string& pem() const { return pem_; }

  // The private key, fetched on first use and kept; a failed fetch is tried
  // again next time (a token may be logged in meanwhile).
  Result<std::shared_ptr<const SigningKey>> key() const;
  // Drops the kept key, after it failed to sign: the next use fetches it again.
  void forgetKey() const;

 private:
  std::shared_ptr<const Identity> identity_;
  std::vector<uint8_t> der_;
  std::string commonName_;
  std::string alias_;
  std::string pem_;
  mutable std::mutex lock_;
  mutable std::shared_ptr<const SigningKey> key_;
};

// Every identity of the store whose certificate could be read and parsed, in
// the store's order, as of one listing.
struct IdentitySnapshot {
  std::vector<std::shared_ptr<const IndexedIdentity>> identities;
  // Alias to the positions of its identities, in the store's order.
  std::map<std::string, std::vector<size_t>, std::less<>> byAlias;
  uint64_t generation = 0;

  // The last identity in the store's order with exactly this common name and
  // alias; null when there is none.
  std::shared_ptr<const IndexedIdentity> find(std::string_view commonName, std::string_view alias) const;
};

// Safe for concurrent use: requests share one snapshot, and when the store
// changed one request lists it again while the others wait for that listing
// rather than make their own.
class IdentityIndex {
 public:
  explicit IdentityIndex(std::shared_ptr<IdentityStore> store);
  // Over a store its owner keeps alive for as long as the index lives.
  explicit IdentityIndex(IdentityStore& store);

  IdentityStore& store() const { return *store_; }

  // The identities as the store holds them now: the snapshot kept, unless the
  // store's change mark moved (or the store has none), when it is listed
  // afresh. An error means the store could not be listed; nothing is kept.
  Result<std::shared_ptr<const IdentitySnapshot>> current();

  struct Lookup {
    std::shared_ptr<const IdentitySnapshot> snapshot;
    std::shared_ptr<const IndexedIdentity> found;  // null: none matches
  };

  // The last identity in the store's order with this common name and alias.
  // A miss lists the store once more before it counts, so a certificate
  // imported a moment ago is found whatever the change mark said.
  Result<Lookup> find(std::string_view commonName, std::string_view alias);

 private:
  // The snapshot kept, or a new listing when the store changed or the kept
  // snapshot is the one of `staleGeneration`; `listed` says whether this
  // call listed the store.
  Result<std::shared_ptr<const IdentitySnapshot>> refreshed(uint64_t staleGeneration, bool& listed);
  Result<std::shared_ptr<IdentitySnapshot>> build();

  std::shared_ptr<IdentityStore> store_;
  std::mutex rebuilding_;  // one listing at a time
  std::mutex lock_;        // guards what follows
  std::shared_ptr<const IdentitySnapshot> snapshot_;
  std::optional<uint64_t> mark_;  // the store's mark taken before that listing
  uint64_t generations_ = 0;
};

}  // namespace zavivede::platform
