#include "business/credentials.h"

#include <array>
#include <string_view>

#include "base/codecs.h"
#include "base/console.h"
#include "base/text.h"

namespace zavivede::business {

Result<Secret> getEnvShAuth(const Environment& env, console::Output& secrets) {
  // The account key is masked before anything can fail, so not even a partial
  // credential reaches a log line.
  std::string_view key = env.find("KX_SH_KEY").value_or("");
  secrets.addSecret(key);
  std::string_view app = env.find("KX_SH_APP").value_or("");
  std::string_view id = env.find("KX_SH_ID").value_or("");
  const std::array<std::pair<std::string_view, std::string_view>, 3> values{
      {{"KX_SH_APP", app}, {"KX_SH_ID", id}, {"KX_SH_KEY", key}}};
  for (const auto& [name, value] : values) {
    if (trim(value).empty()) return fail("Environment variable " + std::string(name) + " not set");
  }
  // Every copy is wiped: they were reserved whole, so none moved its bytes.
  std::string joined;
  joined.reserve(app.size() + id.size() + key.size() + 2);
  joined.append(app).append("@").append(id).append(":").append(key);
  std::string encoded = toBase64(joined);
  wipeContents(joined);
  secrets.addSecret(encoded);
  std::string header;
  header.reserve(6 + encoded.size());
  header.append("Basic ").append(encoded);
  wipeContents(encoded);
  Secret value(header);
  wipeContents(header);
  return value;
}

Result<Secret> getKXApiToken(const Environment& env, console::Output& secrets) {
  std::string_view token = trim(env.find("KX_API_BEARER").value_or(""));
  constexpr std::string_view scheme = "Bearer ";
  if (token.starts_with(scheme)) token.remove_prefix(scheme.size());
  if (token.empty()) return fail("Chave de api não encontrada");
  return Secret(token, secrets);
}

}  // namespace zavivede::business
