#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/environment.h"

// Settings of the agent. Each operation reads the environment it is given
// afresh; none fails: a malformed variable is only reported on the console.
namespace zavivede {

// Base URLs of the remote signing service, one per environment selector.
struct SigningUrls {
  std::string prod;
  std::string dev;
  std::string sandbox;
  std::string local;

  static SigningUrls builtin();
};

std::string getApiPort(const Environment& env);
std::string getFileStoragePath(const Environment& env);
bool isHomologation(const Environment& env);
// Its console line goes through `out` when given (a request's output).
std::string getEnvUrl(std::string_view selector, const SigningUrls& urls, const console::Output* out = nullptr);
std::string getEnvShUrl(const Environment& env, std::string_view domainSuffix);

// The maker's own sites, which may call the routes acting for the user
// without the user being asked: the comma-separated KX_ALLOWED_ORIGINS when
// it is set (even empty), else the built-in list. Each is trimmed and loses a
// trailing "/"; an empty list names none.
std::vector<std::string> getAllowedOrigins(const Environment& env, std::string_view builtin);

// The two secret settings of the issuance, supplied at installation through
// KX_REGISTRATION_APP_KEY and KX_HOMOLOGATION_PASSWORD. They have no default
// (unset: the empty text) and are never logged.
std::string registrationAppKey(const Environment& env);
std::string homologationPassword(const Environment& env);

}  // namespace zavivede
