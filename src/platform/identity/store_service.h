#pragma once

// The helper's side of the user's store: the agent's executable started with
// kStoreHelperArgument (store_process.h) runs this instead of the agent.
namespace zavivede::platform {

// Serves the user's NSS database and the modules of its list to the agent
// over the socket pair: listings, change marks, places, keys, signatures,
// logins and the modules' facts, each request on a thread of its own, and
// private keys and PINs never leave it. Every call into a module is told to
// the agent before it is made, so that a crash or a hang names the module.
// Its log lines go to the agent too; the process's own streams are closed.
//
// When the agent closes its end (it quits, or it is gone) the process ends
// at once, without ending NSS or the modules: a thread may be stuck in a
// module that nothing can bring back, and a module's own exit-time code has
// nothing left to do. Never returns.
[[noreturn]] void serveStore(int socket);

}  // namespace zavivede::platform
