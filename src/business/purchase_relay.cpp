#include "business/purchase_relay.h"

namespace zavivede::business {

Result<void> relayCheckout(BusinessSystem& system, http::Request& r, http::ReplyStream& answer) {
  return system.checkout(r, answer);
}

Result<std::string> relayOrderDetail(BusinessSystem& system, std::string_view rawQuery) {
  auto reply = system.orderDetail(rawQuery);
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->body);
}

}  // namespace zavivede::business
