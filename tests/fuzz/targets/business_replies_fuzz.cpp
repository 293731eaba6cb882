// What the business system answers a customer's registration: the unit
// lookup (how many units, and the stored picture's checksum), the created
// customer and the uploaded picture's record, each within its call's bound
// and read by the code the registration reads it with.
//
// fuzz-dictionary: replies
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/log_body.h"
#include "business/business_system.h"
#include "business/customer_registration.h"
#include "business/image_upload.h"
#include "business/unit_lookup.h"
#include "fuzz_target.h"
#include "reply_input.h"

namespace business_fuzz {

using namespace zavivede;
using namespace zavivede::business;
using fuzz::fault;

template <typename T>
void checkFailure(const Result<T>& read) {
  if (!read && !fuzz::boundedMessage(read.error().message)) fault();
}

}  // namespace business_fuzz

ZV_FUZZ_TARGET(business_replies) {
  using namespace business_fuzz;
  if (size == 0) return;
  const uint8_t choice = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> lines;
  console::Output out([&](console::Output::Stream, std::string_view text) { lines.emplace_back(text); });
  switch (choice % 3) {
    case 0: {  // the unit lookup, and the checksum of the unit's stored picture
      http::HttpReply reply = fuzz::replyFrom(input, 200);
      if (reply.body.size() > kUnitReplyBound) return;  // refused by the client
      auto count = readUnitLookup(reply);
      checkFailure(count);
      if (!count) break;
      if (*count != 0 && *count != 1) fault();
      if (*count == 0) break;
      auto stored = storedChecksum(reply.body);
      checkFailure(stored);
      if (stored && *stored) out.line("checksum diff - Actual:" + boundedText(**stored) + " - New:");
      break;
    }
    case 1: {  // the created customer, whose answer the page gets as it came
      http::HttpReply reply = fuzz::replyFrom(input, 200);
      if (reply.body.size() > kUnitReplyBound) return;
      out.line(http::describeReply(reply));
      const int status = reply.status;
      const std::string body = reply.body;
      auto created = readCreatedCustomer(std::move(reply));
      checkFailure(created);
      if (static_cast<bool>(created) != (status == 200)) fault();
      if (created && *created != body) fault();
      break;
    }
    case 2: {  // the uploaded picture's record
      http::HttpReply reply = fuzz::replyFrom(input, 201);
      if (reply.body.size() > kImageReplyBound) return;
      out.line(http::describeReply(reply));
      auto id = readUploadAnswer(reply, out);
      checkFailure(id);
      if (!id) break;
      // The id goes into the customer's record as a decimal number.
      int64_t number = 0;
      auto parsed = std::from_chars(id->data(), id->data() + id->size(), number);
      if (parsed.ec != std::errc() || parsed.ptr != id->data() + id->size()) fault();
      break;
    }
  }
  for (const std::string& line : lines) {
    if (!fuzz::boundedMessage(line)) fault();
  }
}
