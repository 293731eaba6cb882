#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/environment.h"
#include "platform/identity/identity_store.h"

// NSS headers stay inside the implementation: they clash with p11-kit's
// pkcs11.h, which other parts of the agent include.
namespace zavivede::platform {

struct NssStoreOptions {
  // How long a listing waits for NSS to open and load the user's modules.
  std::chrono::milliseconds openWait = std::chrono::seconds(10);
};

// The identities of an NSS database: the certificates that have a private key,
// in the order NSS lists them, those on the tokens of the modules the user
// registered in the database (smart cards, USB tokens) included. The database
// is opened read-only, with its module list. Nothing ever asks for a
// password: a key behind the database's password cannot be fetched, and a
// key on a token only once its token was logged in with the PIN the signing
// service sends (Identity::logIn). A folder without a database has no
// identities.
//
// NSS opens, and loads the user's modules, on a thread of its own: a module
// that hangs in its initialisation makes a listing fail after
// Options::openWait, and the next one waits again, while the agent goes on
// serving. A module that cannot be loaded, or a token removed, costs one log
// line; the other identities stay.
//
// NSS is process-wide: every store of one process must use the same database
// at a time. NSS is opened when a store is first used and stays open while a
// store or any identity or key from one is alive.
class NssIdentityStore : public IdentityStore {
 public:
  // Finds the database folder when the store is first used; asked again on
  // every use until a database is there.
  using Locator = std::function<Result<std::filesystem::path>()>;

  using Options = NssStoreOptions;

  explicit NssIdentityStore(std::filesystem::path databaseDir, Options options = {});
  explicit NssIdentityStore(Locator locate, Options options = {});
  ~NssIdentityStore() override;
  NssIdentityStore(const NssIdentityStore&) = delete;
  NssIdentityStore& operator=(const NssIdentityStore&) = delete;

  Result<std::vector<std::unique_ptr<Identity>>> identities() override;

  // From the database files' times and the tokens present with their NSS
  // series numbers (which change with every insertion and removal).
  std::optional<uint64_t> changeMark() override;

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
