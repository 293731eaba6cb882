#include "business/price_tables.h"

#include <cstdint>

#include "base/console.h"
#include "base/records.h"
#include "base/text.h"
#include "business/credentials.h"
#include "business/rest_api.h"

namespace zavivede::business {
namespace {

struct Fields {
  std::string CpfCnpj;
};

struct FilterByDocument {
  int64_t Type = 1;
  business::Fields Fields;  // NOLINT: the record's own name for it
};

inline auto recordFields(std::type_identity<Fields>) {
  return std::tuple{field("cpfCnpj", &Fields::CpfCnpj).omitEmpty()};
}

inline auto recordFields(std::type_identity<FilterByDocument>) {
  return std::tuple{field("type", &FilterByDocument::Type), field("fields", &FilterByDocument::Fields)};
}

}  // namespace

std::string filterByDocumentJson(std::string_view cpfCnpj) {
  if (trim(cpfCnpj).empty()) return {};
  return toJson(FilterByDocument{1, Fields{std::string(cpfCnpj)}});
}

Result<std::string> getTabelasDePreco(const Context& context, std::string_view cpfCnpj,
                                      http::RequestScope& scope) {
  Environment env = context.environment();
  std::string base = getEnvShUrl(env, context.businessDomainSuffix);
  if (base.empty()) return fail(std::string(kNoBaseUrl));
  std::string body = filterByDocumentJson(cpfCnpj);
  auto token = getKXApiToken(env, scope);
  if (!token) return std::unexpected(token.error());
  http::HttpRequest call =
      jsonApiRequest("POST", base + "/action?controller=Sales\\V1\\Rest\\TabelaDePreco\\Controller&action=getFilteredTables",
                     *token, std::move(body));
  call.scope = &scope;
  auto reply = context.httpClient().send(call);
  if (!reply) {
    scope.line(reply.error().message);
    return std::unexpected(reply.error());
  }
  return std::move(reply->body);
}

}  // namespace zavivede::business
