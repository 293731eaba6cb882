#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "http/request_scope.h"
#include "business/customer_records.h"
#include "runtime/context.h"

namespace zavivede::business {

// The business system's base URL for a registration of this record; fails
// with the message for the page when there is none or the record has no unit
// code, before anything else is read.
Result<std::string> registrationBase(const Context& context, const PayloadSendCostumer& payload);

// Registers a customer in the business system at `base`, with the REST API
// token: looks the unit up by its code, uploads its picture when the unit is
// new or the picture changed, and calls createCostumer with the record (the
// picture replaced by the uploaded file's id, or left out). Gives
// createCostumer's answer, or the message for the page. Nothing more is sent
// once the page has left.
Result<std::string> addCostumer(const Context& context, std::string_view base, std::string_view token,
                                PayloadSendCostumer payload, http::RequestScope& scope);

}  // namespace zavivede::business
