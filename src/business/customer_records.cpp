#include "business/customer_records.h"

namespace zavivede::business {

Result<PayloadSendCostumer> readPayload(std::string_view body) {
  PayloadSendCostumer payload;
  if (auto read = decodeStrict(body, payload); !read) return std::unexpected(read.error());
  return payload;
}

Result<PayloadSendCostumer> readPayloadReleasing(std::string&& body) {
  PayloadSendCostumer payload;
  if (auto read = decodeStrictReleasing(std::move(body), payload); !read) return std::unexpected(read.error());
  return payload;
}

}  // namespace zavivede::business
