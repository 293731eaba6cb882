#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "business/business_system.h"

// The price tables the business system offers, optionally for one customer
// by taxpayer number (CPF or CNPJ).
namespace zavivede::business {

// The body of the getFilteredTables call: nothing at all for a blank number,
// else {"type":1,"fields":{"cpfCnpj":<the number as received>}}.
std::string filterByDocumentJson(std::string_view cpfCnpj);

// The business system's answer, byte for byte whatever its status, to
// `answer` as it arrives. Fails when there is no base URL, no API token, no
// answer or the answer broke off; the page abandons its request then.
Result<void> getTabelasDePreco(BusinessSystem& system, std::string_view cpfCnpj, http::ReplyStream& answer);

}  // namespace zavivede::business
