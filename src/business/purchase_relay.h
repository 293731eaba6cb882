#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "business/business_system.h"

// The web store's orders, passed on to the business system's store endpoints
// with the Basic credential the browser does not hold. Nothing of the
// browser's request but its body (checkout) or its query (order detail) goes
// out; the business system's answer comes back whatever its own status was.
// A credential that cannot be formed, or no answer at all, is a failure; the
// pages abandon their request then.
namespace zavivede::business {

// POST base URL + "/loja/api-checkout", the browser's body streamed through
// byte for byte as it arrives, and the answer to `answer` as it arrives.
Result<void> relayCheckout(BusinessSystem& system, http::Request& r, http::ReplyStream& answer);

// GET base URL + "/loja/api-pos-order-detail" with the browser's query
// encoded again, names in byte order.
Result<std::string> relayOrderDetail(BusinessSystem& system, std::string_view rawQuery);

}  // namespace zavivede::business
