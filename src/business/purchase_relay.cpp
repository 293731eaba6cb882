#include "business/purchase_relay.h"

namespace zavivede::business {

Result<std::string> relayCheckout(BusinessSystem& system, http::Request& r) {
  auto reply = system.checkout(r);
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->body);
}

Result<std::string> relayOrderDetail(BusinessSystem& system, std::string_view rawQuery) {
  auto reply = system.orderDetail(rawQuery);
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->body);
}

}  // namespace zavivede::business
