#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/identity/identity_store.h"
#include "platform/identity/nss_identity_store.h"

// How the agent reads the body of each of the helper's answers. A body that
// does not read as its kind must fails with why, and the caller ends the
// helper that sent it: nothing of it is taken.
namespace zavivede::platform::store {

// ready: the helper speaks the agent's version.
Result<void> readGreeting(std::span<const uint8_t> body);

// failed: the call's message.
Result<std::string> readFailure(std::span<const uint8_t> body);

// identity: one identity of a listing.
struct ListedIdentity {
  std::vector<uint8_t> der;
  TokenPlace place;
  KeyKind kind = KeyKind::Other;
};
Result<ListedIdentity> readListedIdentity(std::span<const uint8_t> body);

// listed: how many identities the listing sent.
Result<uint32_t> readListed(std::span<const uint8_t> body);

// placed: an identity's place.
Result<TokenPlace> readPlaced(std::span<const uint8_t> body);

// marked: the store's change mark.
struct StoreMark {
  bool has = false;
  uint64_t value = 0;
  bool tokens = false;
};
Result<StoreMark> readMarked(std::span<const uint8_t> body);

// loggedIn: whether the token was logged in already.
Result<bool> readLoggedIn(std::span<const uint8_t> body);

// signatures: one for each of the batch's `digests`, none empty.
Result<Signatures> readSignatures(std::span<const uint8_t> body, size_t digests);

// moduleFacts: the registered modules.
Result<std::vector<ModuleState>> readModuleFacts(std::span<const uint8_t> body);

}  // namespace zavivede::platform::store
