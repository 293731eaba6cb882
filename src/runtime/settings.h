#pragma once

#include <string>
#include <string_view>
#include <vector>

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
std::string getEnvUrl(std::string_view selector, const SigningUrls& urls);
std::string getEnvShUrl(const Environment& env, std::string_view domainSuffix);

// The origins that may call the routes acting for the user: the
// comma-separated KX_ALLOWED_ORIGINS when it is set (even empty), else the
// built-in list. Each is trimmed and loses a trailing "/"; an empty list
// means every origin may call.
std::vector<std::string> getAllowedOrigins(const Environment& env, std::string_view builtin);

// The two secret settings of the issuance, supplied at installation through
// KX_REGISTRATION_APP_KEY and KX_HOMOLOGATION_PASSWORD. They have no default
// (unset: the empty text) and are never logged.
std::string registrationAppKey(const Environment& env);
std::string homologationPassword(const Environment& env);

}  // namespace zavivede
