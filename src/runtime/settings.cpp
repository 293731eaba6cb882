#include "runtime/settings.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "runtime/build_config.h"
#include "base/console.h"
#include "base/text.h"

namespace zavivede {
namespace {

constexpr std::string_view kDefaultPort = "10000";
constexpr std::string_view kDefaultStoragePath = "./temp/";

// Checks that the text is a decimal integer that fits a signed 64-bit value:
// an optional sign, then one or more digits, nothing else.
std::string parseIntegerError(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return "invalid syntax";
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid syntax";
  }
  std::string copy(text);
  errno = 0;
  (void)std::strtoll(copy.c_str(), nullptr, 10);
  if (errno == ERANGE) return "value out of range";
  return {};
}

std::optional<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

}  // namespace

SigningUrls SigningUrls::builtin() {
  return SigningUrls{build::signingUrlProd, build::signingUrlDev, build::signingUrlSandbox, build::signingUrlLocal};
}

std::string getApiPort(const Environment& env) {
  if (auto value = env.find("KX_VIRODI_API_PORT")) {
    std::string reason = parseIntegerError(*value);
    if (reason.empty()) return std::string(*value);
    console::log(fmt::format("KX_VIRODI_API_PORT: parsing \"{}\": {}", *value, reason));
  }
  return std::string(kDefaultPort);
}

std::string getFileStoragePath(const Environment& env) {
  std::string_view value = trim(env.find("KX_FILE_STORAGE_PATH").value_or(""));
  if (value.empty()) return std::string(kDefaultStoragePath);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value) + "/";
}

bool isHomologation(const Environment& env) {
  auto value = env.find("KX_SH_HOMOLOGATION");
  if (!value || value->empty()) return false;
  if (auto flag = parseBool(*value)) return *flag;
  console::line(fmt::format("KX_SH_HOMOLOGATION: parsing \"{}\": invalid syntax", *value));
  return false;
}

std::string getEnvUrl(std::string_view selector, const SigningUrls& urls, const console::Output* out) {
  auto say = [out](std::string_view text) { out ? out->line(text) : console::line(text); };
  if (selector == "DEV") {
    say("ENV: DEV");
    return urls.dev;
  }
  if (selector == "PROD") {
    say("ENV: PROD");
    return urls.prod;
  }
  if (selector == "LOCAL") {
    say("ENV: LOCAL");
    return urls.local;
  }
  if (selector == "SANDBOX") {
    say("ENV: SANDBOX");
    return urls.sandbox;
  }
  say("ENV: DEFAULT");
  return urls.prod;
}

std::string getEnvShUrl(const Environment& env, std::string_view domainSuffix) {
  std::string result;
  for (const auto& entry : env.entries()) {
    if (entry.name == "KX_SH_APP_FULL") {
      result = entry.value;
    } else if (result.empty() && entry.name == "KX_SH_APP") {
      result = "https://" + entry.value + std::string(domainSuffix);
    }
  }
  return result;
}

std::vector<std::string> getAllowedOrigins(const Environment& env, std::string_view builtin) {
  std::vector<std::string> origins;
  for (std::string_view origin : split(env.find("KX_ALLOWED_ORIGINS").value_or(builtin), ',')) {
    origin = trim(origin);
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    if (!origin.empty()) origins.emplace_back(origin);
  }
  return origins;
}

std::string registrationAppKey(const Environment& env) {
  return std::string(env.find("KX_REGISTRATION_APP_KEY").value_or(""));
}

std::string homologationPassword(const Environment& env) {
  return std::string(env.find("KX_HOMOLOGATION_PASSWORD").value_or(""));
}

}  // namespace zavivede
