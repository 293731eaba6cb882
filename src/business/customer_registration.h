#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "business/business_system.h"
#include "business/customer_records.h"
#include "runtime/context.h"

namespace zavivede::business {

// Whether the record can be registered: fails with the message for the page
// when the business system has no base URL or the record no unit code,
// before anything else is read.
Result<void> checkRegistration(const BusinessSystem& system, const PayloadSendCostumer& payload);

// Registers a customer in the business system, with the REST API token: looks the unit up by its code, uploads its picture when the unit is
// new or the picture changed, and calls createCostumer with the record (the
// picture replaced by the uploaded file's id, or left out). Gives
// createCostumer's answer, or the message for the page. Nothing more is sent
// once the page has left.
Result<std::string> addCostumer(BusinessSystem& system, std::string_view token, PayloadSendCostumer payload);

// createCostumer's answer as the page gets it: its body when its status is
// 200, else a failure with the body as its message.
Result<std::string> readCreatedCustomer(http::HttpReply reply);

}  // namespace zavivede::business
