#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/environment.h"
#include "platform/identity/identity_store.h"

// NSS headers stay inside the implementation: they clash with p11-kit's
// pkcs11.h, which other parts of the agent include.
namespace zavivede::platform {

// The identities of an NSS database: the certificates that have a private key,
// in the order NSS lists them. The database is opened read-only with no module
// database, so no other token is loaded, and nothing ever asks for a password;
// keys behind a password cannot be fetched. A folder without a database has no
// identities.
//
// NSS is process-wide: every store of one process must use the same database
// at a time. NSS is opened when a store is first used and stays open while a
// store or any identity or key from one is alive.
class NssIdentityStore : public IdentityStore {
 public:
  // Finds the database folder when the store is first used; asked again on
  // every use until a database is there.
  using Locator = std::function<Result<std::filesystem::path>()>;

  explicit NssIdentityStore(std::filesystem::path databaseDir);
  explicit NssIdentityStore(Locator locate);
  ~NssIdentityStore() override;
  NssIdentityStore(const NssIdentityStore&) = delete;
  NssIdentityStore& operator=(const NssIdentityStore&) = delete;

  Result<std::vector<std::unique_ptr<Identity>>> identities() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The user's shared NSS database, where the browsers of a Linux desktop keep
// their client certificates: $HOME/.pki/nssdb (HOME from the environment, or
// the user's home folder from the password database when HOME is unset).
Result<std::filesystem::path> userNssDatabaseDir(const Environment& environment);

// The agent's store: the user's shared NSS database, located from the process
// environment when first used.
std::shared_ptr<IdentityStore> makeDefaultIdentityStore();

}  // namespace zavivede::platform
