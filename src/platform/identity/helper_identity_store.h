#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "platform/identity/identity_store.h"
#include "platform/identity/nss_identity_store.h"
#include "platform/identity/store_process.h"

// The user's store in a process of its own. A token module is foreign code:
// one that crashes would take the agent with it, one that hangs would hold
// every request that needs the store. So NSS, the user's database and every
// registered module live in a helper process (the agent's own executable,
// started with kStoreHelperArgument), which the agent starts when the
// certificates are first needed, talks to over a socket pair
// (store_protocol.h) and owns: private keys and PINs never leave the
// helper, and the agent holds no NSS state at all.
namespace zavivede::platform {

// How long the helper may stay silent while a call waits for it. It speaks
// at every step of its work: its start, each module it loads, each module
// whose tokens it lists, each identity of a listing, each signature of a
// batch (at least every tenth of a second), a key fetched, a login, a place
// or a mark asked. A store of thousands of identities lists in about a
// second, a smart card signs in under two; ten seconds of silence is a
// module that hangs.
inline constexpr std::chrono::milliseconds kStoreStep{10000};

struct HelperStoreOptions {
  // The helper's executable and its arguments: the agent's own, in its store
  // mode.
  std::string program = kOwnExecutable;
  std::vector<std::string> arguments = {kStoreHelperArgument};
  // The database folder, found afresh for every helper started.
  NssIdentityStore::Locator locate;
  std::chrono::milliseconds step = kStoreStep;
  // How many ends of a helper a module may cause before it is left out.
  size_t faultsToLeaveOut = 2;
};

// A registered module left out of every helper started from now on.
struct LeftOutModule {
  RegisteredModule module;
  std::string why;
};

// The helper's life, as the agent runs it:
//
//  - A helper that crashes, or is silent for a whole step while a call waits
//    (kStoreStep), is killed, reaped, and the calls in flight fail; the
//    next call starts another. One log line says how it ended and which
//    module was running then (the helper tells each call into a module
//    before it makes it).
//  - A module that was running when helpers ended `faultsToLeaveOut` times
//    (2) is left out of every helper from then on, with one log line naming
//    it: its tokens are no longer listed, the other identities are served.
//    A call whose helper's end left a module out is made again at once.
//  - A helper that answers what it may not (a frame of the wrong kind, for a
//    call that does not wait, past its bound, one that does not read) is
//    ended too.
//  - A new helper has a new change mark: its tokens were never logged in.
//
// Identities and keys handed out keep the store's state alive; once the
// store is stopped their calls fail. Safe for concurrent use.
class HelperIdentityStore : public IdentityStore {
 public:
  explicit HelperIdentityStore(HelperStoreOptions options);
  // Stops.
  ~HelperIdentityStore() override;
  HelperIdentityStore(const HelperIdentityStore&) = delete;
  HelperIdentityStore& operator=(const HelperIdentityStore&) = delete;

  Result<std::vector<std::unique_ptr<Identity>>> identities() override;
  std::optional<uint64_t> changeMark() override;

  // The modules of the database's list as the helper found them, those left
  // out with the reason.
  Result<std::vector<ModuleState>> modules();
  std::vector<LeftOutModule> leftOut() const;

  // The helper running now, if any (for measuring it).
  std::optional<pid_t> helperPid() const;

  // From now on a call still waiting at `when` fails and the helper goes
  // with it: the agent quits, and its requests have their grace until then.
  void endCallsBy(std::chrono::steady_clock::time_point when);

  // Ends the helper and waits until it is reaped; calls fail from then on.
  void stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The user's store as the agent and --check use it: the user's NSS database
// ($HOME/.pki/nssdb, HOME from `environment`, or from the process when
// unset, read when each helper starts), served by the agent's own executable.
// ZV_STORE_STEP_MS, read now, shortens the step: it is not a setting for
// users, but for the tests of modules that hang.
std::shared_ptr<HelperIdentityStore> makeUserIdentityStore(const std::optional<Environment>& environment,
                                                           size_t faultsToLeaveOut = 2);
// What that store is made with.
HelperStoreOptions userStoreOptions(const std::optional<Environment>& environment, size_t faultsToLeaveOut = 2);

}  // namespace zavivede::platform
