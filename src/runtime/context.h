#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/environment.h"
#include "http/client/http_client.h"
#include "platform/identity/batch_signer.h"
#include "platform/identity/identity_index.h"
#include "platform/identity/identity_store.h"
#include "platform/socket_owner.h"
#include "runtime/build_config.h"
#include "runtime/service_client.h"
#include "runtime/settings.h"
#include "runtime/site_choices.h"
#include "runtime/site_questions.h"
#include "runtime/user_notices.h"

namespace zavivede {

// What every handler reaches its settings and remote services through. The
// agent builds one over the process environment and the built-in addresses;
// tests build their own and point it at simulated services.
struct Context {
  // Unset: the process environment, read afresh at every use.
  std::optional<Environment> fixedEnvironment;
  SigningUrls signingUrls = SigningUrls::builtin();
  std::string businessDomainSuffix = build::businessDomainSuffix;
  std::string productSiteUrl = build::productSiteUrl;
  std::string allowedOriginsBuiltin = build::allowedOrigins;
  // How long work that serves a remote service more than its page (a
  // signing exchange) goes on once its page has left, so that a service that
  // hangs still frees the worker.
  std::chrono::milliseconds serviceWorkAfterPageLeft = std::chrono::seconds(60);
  // How many such exchanges may go on at once; past that, one whose page
  // leaves is cut as the page's own work is. A page that fires its
  // transactions and goes leaves a few; a page that opens hundreds and goes
  // must not hold the signing workers for a minute each.
  size_t serviceWorkAfterPageLeftAtOnce = 32;

  // Unset: the process-wide client (serviceHttpClient), and no identities
  // at all. A client given here is made with serviceClientOptions, so that
  // a service on the loopback is still asked for its user. The agent gives
  // the user's store, served by a helper process of its own
  // (platform/identity/helper_identity_store.h), and owns it.
  std::shared_ptr<http::HttpClient> http;
  std::shared_ptr<platform::IdentityStore> identities;
  // The index of the identities the signing routes share; unset: the index
  // of no identities. The agent makes one over its store and owns it.
  std::shared_ptr<platform::IdentityIndex> index;
  // Where a transaction's digests are signed besides the handler's own
  // thread; the default signs on that thread alone. The agent lends its
  // signing pool here, and outlives every handler.
  platform::SigningThreads signingThreads;
  // What the user decided about the web sites that call the routes acting
  // for them, and how the user is asked about a new one; unset: no site is
  // decided and nobody can be asked (only the built-in sites are served).
  // The agent makes both and owns them.
  SiteChoices* siteChoices = nullptr;
  SiteQuestions* siteQuestions = nullptr;
  // Where the user is told what was signed, and for whom; unset: nowhere.
  UserNotices* notices = nullptr;
  // Who owns the peer's end of a connection to the API. Unset: the kernel's
  // socket table, which the agent always uses; a benchmark sets it to
  // measure what asking the kernel costs, a test to see a lookup fail.
  platform::SocketOwnerLookup peerOwner;

  Environment environment() const { return fixedEnvironment ? *fixedEnvironment : Environment::process(); }
  std::string apiPort() const { return getApiPort(environment()); }
  std::string fileStoragePath() const { return getFileStoragePath(environment()); }
  bool homologation() const { return isHomologation(environment()); }
  std::string signingUrl(std::string_view selector, const console::Output* out = nullptr) const {
    return getEnvUrl(selector, signingUrls, out);
  }
  std::string businessUrl() const { return getEnvShUrl(environment(), businessDomainSuffix); }
  std::vector<std::string> allowedOrigins() const { return getAllowedOrigins(environment(), allowedOriginsBuiltin); }
  std::string registrationAppKey() const { return zavivede::registrationAppKey(environment()); }
  std::string homologationPassword() const { return zavivede::homologationPassword(environment()); }

  // The process-wide client is made on its first use, by the layer that owns
  // it, so an agent nobody calls never starts curl.
  http::HttpClient& httpClient() const { return http ? *http : serviceHttpClient(); }
  platform::IdentityStore& identityStore() const { return identities ? *identities : platform::noIdentityStore(); }
  platform::IdentityIndex& identityIndex() const { return index ? *index : platform::noIdentityIndex(); }
};

}  // namespace zavivede
