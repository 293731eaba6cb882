#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "platform/identity/identity_store.h"

// NSS headers stay inside the implementation: they clash with p11-kit's
// pkcs11.h, which other parts of the agent include.
namespace zavivede::platform {

// A module the user registered in the database's module list (pkcs11.txt).
struct RegisteredModule {
  std::string name;
  std::string library;
  bool operator==(const RegisteredModule&) const = default;
};

// What the store has a registered module do when it calls into it.
enum class ModuleStep : uint8_t { loading = 1, listing, asking, signing, loggingIn };

// "loading", "listing its objects" and the like, for messages.
std::string_view moduleStepText(ModuleStep step);

// Told, on the thread that does it, right before the store calls into a
// registered module's code, and with a null module once it is back in its
// own and NSS's code. Whoever hosts the store can then tell which module
// was running when the process died or stopped answering.
using ModuleWatch = std::function<void(const RegisteredModule* module, ModuleStep step)>;

// What became of a registered module when the store opened the database.
struct ModuleState {
  enum class Kind : uint8_t { loaded = 1, notLoaded, leftOut };
  RegisteredModule module;
  Kind kind = Kind::loaded;
  std::string detail;  // why it could not be loaded
  size_t tokens = 0;   // present in its slots at the last look
};

struct NssStoreOptions {
  // Libraries of the user's list that are not loaded at all: modules that
  // made the store fail before.
  std::vector<std::string> leaveOut;
  // Where the store's own lines go; unset: console::log.
  std::function<void(std::string_view)> log;
};

// The identities of an NSS database: the certificates that have a private key,
// in the order NSS lists them, those on the tokens of the modules the user
// registered in the database (smart cards, USB tokens) included. The database
// is opened read-only; the modules of its list are loaded one by one, each
// after the watch was told, so that a module can be left out and the one
// that is running is always known. Nothing ever asks for a password: a key
// behind the database's password cannot be fetched, and a key on a token
// only once its token was logged in with the PIN the signing service sends
// (Identity::logIn). A folder without a database has no identities.
//
// The store runs a module's code on the caller's thread: a module that
// hangs holds that caller, and one that crashes takes its process along. The
// agent therefore keeps the store in a process of its own (the store's
// helper, helper_identity_store.h). A module that cannot be loaded, or a
// token removed, costs one log line; the other identities stay.
//
// NSS is process-wide: every store of one process must use the same database
// at a time, and the first opening's modules hold while NSS stays open. NSS
// is opened when a store is first used and stays open while a store or any
// identity or key from one is alive.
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

  Result<std::vector<std::unique_ptr<Identity>>> identities() override { return identities(ModuleWatch()); }
  Result<std::vector<std::unique_ptr<Identity>>> identities(const ModuleWatch& watch);

  // From the database files' times and the tokens present with their NSS
  // series numbers (which change with every insertion and removal).
  std::optional<uint64_t> changeMark() override { return changeMark(ModuleWatch()); }
  std::optional<uint64_t> changeMark(const ModuleWatch& watch);
  // Whether the mark holds tokens at all: without a module loaded it is the
  // database files' mark alone (databaseFilesMark).
  bool tokensInMark() const;

  // The modules of the database's list, in its order, with what became of
  // each; empty while the store was never opened (or has no database).
  std::vector<ModuleState> modules(const ModuleWatch& watch);

  // The registered module whose token holds an identity of this store; none
  // for one of the user's own database.
  std::optional<RegisteredModule> moduleOf(const Identity& identity) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The mark of a database's files: their inodes, sizes and times. Whoever can
// see the folder computes it, NSS or not.
uint64_t databaseFilesMark(const std::filesystem::path& databaseDir);
// Mixes a value into a mark (FNV-1a over its bytes).
void mixIntoMark(uint64_t& mark, uint64_t value);

// The user's shared NSS database, where the browsers of a Linux desktop keep
// their client certificates: $HOME/.pki/nssdb (HOME from the environment, or
// the user's home folder from the password database when HOME is unset).
Result<std::filesystem::path> userNssDatabaseDir(const Environment& environment);

}  // namespace zavivede::platform
