#include "platform/identity/identity_index.h"

#include "platform/identity/certificate_facts.h"

namespace zavivede::platform {

IndexedIdentity::IndexedIdentity(std::shared_ptr<const Identity> identity, std::vector<uint8_t> der,
                                 std::string commonName)
    : identity_(std::move(identity)),
      der_(std::move(der)),
      commonName_(std::move(commonName)),
      alias_(certificateAlias(der_)),
      pem_(pemCertificate(der_)) {}

Result<std::shared_ptr<const SigningKey>> IndexedIdentity::key() const {
  {
    std::lock_guard guard(lock_);
    if (key_) return key_;
  }
  // Fetched outside the lock: a token may take its time. Two requests that
  // both missed each fetch one; the first kept stays.
  auto fetched = identity_->privateKey();
  if (!fetched) return std::unexpected(fetched.error());
  std::shared_ptr<const SigningKey> key(std::move(*fetched));
  std::lock_guard guard(lock_);
  if (!key_) key_ = std::move(key);
  return key_;
}

void IndexedIdentity::forgetKey() const {
  std::lock_guard guard(lock_);
  key_.reset();
}

std::shared_ptr<const IndexedIdentity> IdentitySnapshot::find(std::string_view commonName,
                                                              std::string_view alias) const {
  auto found = byAlias.find(alias);
  if (found == byAlias.end()) return nullptr;
  for (auto at = found->second.rbegin(); at != found->second.rend(); ++at) {
    if (identities[*at]->commonName() == commonName) return identities[*at];
  }
  return nullptr;
}

IdentityIndex::IdentityIndex(std::shared_ptr<IdentityStore> store) : store_(std::move(store)) {}

IdentityIndex::IdentityIndex(IdentityStore& store)
    : store_(std::shared_ptr<IdentityStore>(std::shared_ptr<IdentityStore>(), &store)) {}


Result<std::shared_ptr<IdentitySnapshot>> IdentityIndex::build() {
  auto identities = store_->identities();
  if (!identities) return std::unexpected(identities.error());
  auto snapshot = std::make_shared<IdentitySnapshot>();
  snapshot->identities.reserve(identities->size());
  for (auto& identity : *identities) {
    auto der = identity->certificate();
    if (!der) continue;
    auto name = certificateCommonName(*der);
    if (!name) continue;
    auto indexed = std::make_shared<const IndexedIdentity>(std::shared_ptr<const Identity>(std::move(identity)),
                                                           std::move(*der), std::move(*name));
    snapshot->byAlias[indexed->alias()].push_back(snapshot->identities.size());
    snapshot->identities.push_back(std::move(indexed));
  }
  return snapshot;
}

Result<std::shared_ptr<const IdentitySnapshot>> IdentityIndex::refreshed(uint64_t staleGeneration, bool& listed) {
  listed = false;
  // Taken before the listing: a change made while it runs shows next time.
  std::optional<uint64_t> mark = store_->changeMark();
  uint64_t seen = 0;
  {
    std::lock_guard guard(lock_);
    if (snapshot_ && snapshot_->generation != staleGeneration && mark && mark_ == mark) return snapshot_;
    seen = snapshot_ ? snapshot_->generation : 0;
  }
  std::lock_guard rebuilding(rebuilding_);
  {
    // Another request listed the store while this one waited: its listing
    // began after this request asked, so it is as fresh as one of our own.
    std::lock_guard guard(lock_);
    if (snapshot_ && snapshot_->generation != seen) return snapshot_;
  }
  auto built = build();
  if (!built) return std::unexpected(built.error());
  listed = true;
  std::lock_guard guard(lock_);
  (*built)->generation = ++generations_;
  snapshot_ = std::move(*built);
  mark_ = mark;
  return snapshot_;
}

Result<std::shared_ptr<const IdentitySnapshot>> IdentityIndex::current() {
  bool listed = false;
  return refreshed(0, listed);
}

Result<IdentityIndex::Lookup> IdentityIndex::find(std::string_view commonName, std::string_view alias) {
  bool listed = false;
  auto snapshot = refreshed(0, listed);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto found = (*snapshot)->find(commonName, alias);
  // A listing made for this very lookup is as fresh as a second one.
  if (found || listed) return Lookup{*snapshot, std::move(found)};
  auto again = refreshed((*snapshot)->generation, listed);
  if (!again) return std::unexpected(again.error());
  return Lookup{*again, (*again)->find(commonName, alias)};
}

}  // namespace zavivede::platform
