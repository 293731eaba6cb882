#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/http_types.h"

// The reply forms every route shares.
namespace zavivede::http {

// The JSON reply envelope of the issuance endpoint.
struct Response {
  int64_t Code = 0;
  std::string Message;
  std::string Detail;
  std::string Data;
};

// Compact JSON of the envelope: all four members in order, with "<", ">", "&",
// U+2028 and U+2029 escaped and invalid UTF-8 replaced by U+FFFD.
std::string toJson(const Response& response);

// The built-in check-mark picture as a data URL of media type image/jpg.
extern const std::string_view picture;

// Allows the origin the writer names (every one unless the frame restricted
// the route) to read the answer, with the headers a page may send.
void setCorsHeaders(ReplyWriter& w);
void writeText(ReplyWriter& w, int status, std::string_view text);
void writeResponse(ReplyWriter& w, int status, const Response& response);
void writePicture(ReplyWriter& w);

}  // namespace zavivede::http
