#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "base/console.h"
#include "platform/identity/identity_index.h"
#include "platform/identity/identity_store.h"

#include "signing/certificate.h"

namespace zavivede::signing {

static_assert(sizeof(CK_ULONG) == 8, "slot ids are unsigned 64-bit");

// One open token session. The module behind `context` is loaded and
// initialised by whoever adds the entry, and stays so while it is listed.
struct CertificateContext {
  CK_FUNCTION_LIST_PTR context = nullptr;
  CK_ULONG slodId = 0;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

using CertificateContextList = std::vector<CertificateContext>;

// The token-held certificates and the open token sessions. The agent owns one
// pair and lends it through its context; it starts empty and the agent itself
// never fills it: the tokens it signs with are those NSS loads from the
// user's module list, logged in through logInIdentityToken. A login reads both
// and writes a flag, and drives the sessions, so everything goes through one
// lock: take it with `lock()` and keep the returned object while working.
class TokenLists {
 public:
  class Access {
   private:
    std::unique_lock<std::mutex> guard_;

   public:
    Certificates& certificates;
    CertificateContextList& certificateContextList;

    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

   private:
    friend class TokenLists;
    explicit Access(TokenLists& owner)
        : guard_(owner.lock_), certificates(owner.certificates_), certificateContextList(owner.contexts_) {}
  };

  Access lock() { return Access(*this); }

  // Empties both lists.
  void reset();

 private:
  std::mutex lock_;
  Certificates certificates_;
  CertificateContextList contexts_;
};

// Logs the session holding the certificate with label `cn` and alias `Alias`
// in with the PIN `Password`, and marks the matching `certificates` entry as no
// longer needing a password. True when such a session is, or has just been,
// logged in. Failures are logged (never the PIN) and give false.
bool pkcs11_login(TokenLists& lists, std::string_view cn, std::string_view Alias, std::string_view Password,
                  const console::Output& out = console::Output());

// Logs in the token that holds the user's identity with this common name and
// alias (the last such identity in the store's order, the one a transaction
// signs with) with the PIN, presented once. True when that token is, or has
// just been, logged in; false when no identity on a token matches or the
// token refuses the PIN. Logs the steps as pkcs11_login does, never the PIN.
bool logInIdentityToken(platform::IdentityStore& store, std::string_view cn, std::string_view alias,
                        std::string_view password, const console::Output& out = console::Output());

// The same through the index of the user's identities.
bool logInIdentityToken(platform::IdentityIndex& index, std::string_view cn, std::string_view alias,
                        std::string_view password, const console::Output& out = console::Output());

// Logs the identity's token in, as logInIdentityToken does once it found it.
bool logInIdentity(const platform::Identity& identity, std::string_view password,
                   const console::Output& out = console::Output());

}  // namespace zavivede::signing
