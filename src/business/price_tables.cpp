#include "business/price_tables.h"

#include <cstdint>

#include "base/records.h"
#include "base/text.h"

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

Result<void> getTabelasDePreco(BusinessSystem& system, std::string_view cpfCnpj, http::ReplyStream& answer) {
  if (system.baseUrl().empty()) return fail(std::string(kNoBaseUrl));
  std::string body = filterByDocumentJson(cpfCnpj);
  auto token = system.apiToken();
  if (!token) return std::unexpected(token.error());
  return system.priceTables(token->view(), std::move(body), answer);
}

}  // namespace zavivede::business
