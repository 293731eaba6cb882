#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/build_config.h"
#include "core/environment.h"
#include "core/settings.h"

namespace zavivede {

class HttpClient;
namespace platform {
class IdentityStore;
}

// What the handlers reach their settings and remote services through. The
// agent builds one over the process environment and the built-in addresses;
// tests build their own and point it at simulated services.
struct Context {
  // Unset: the process environment, read afresh at every use.
  std::optional<Environment> fixedEnvironment;
  SigningUrls signingUrls = SigningUrls::builtin();
  std::string businessDomainSuffix = build::businessDomainSuffix;
  std::string productSiteUrl = build::productSiteUrl;

  // Unset: the process-wide client and the user's own store.
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<platform::IdentityStore> identities;

  Environment environment() const { return fixedEnvironment ? *fixedEnvironment : Environment::process(); }
  std::string apiPort() const { return getApiPort(environment()); }
  std::string fileStoragePath() const { return getFileStoragePath(environment()); }
  bool homologation() const { return isHomologation(environment()); }
  std::string signingUrl(std::string_view selector) const { return getEnvUrl(selector, signingUrls); }
  std::string businessUrl() const { return getEnvShUrl(environment(), businessDomainSuffix); }
  std::string registrationAppKey() const { return zavivede::registrationAppKey(environment()); }
  std::string homologationPassword() const { return zavivede::homologationPassword(environment()); }
};

// The context of the running agent: the process environment, the built-in
// addresses, the user's identity store and the shared HTTP client.
Context makeAgentContext();

}  // namespace zavivede
