#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "business/business_system.h"

namespace zavivede::business {

// Uploads a customer's picture (its bytes, decoded from the browser's Base64
// by the caller) to the business system's file store with the API token the
// registration read, and returns the new file's id as decimal text. The
// picture passes through a temporary file that stays behind. A file store
// that cannot be reached fails the upload ("erro ao fazer request " and the
// transport error) like any other failure.
Result<std::string> sendImageToSystem(BusinessSystem& system, std::string_view apiToken, std::string imageBytes);

}  // namespace zavivede::business
