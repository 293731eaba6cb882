#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// A customer's picture as the browser sends it and as the file store knows it.
namespace zavivede::business {

// Standard Base64 with its "=" padding; carriage returns and line feeds
// inside the text are skipped, anything else that is not Base64 (a data URL's
// "data:" prefix, blanks) is an error.
Result<std::string> decodeImage(std::string_view base64);

// Lowercase hex SHA-1 of the bytes: the file store's checksum.
Result<std::string> sha1Hex(std::string_view bytes);

}  // namespace zavivede::business
