#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "http/server/http_types.h"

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

// Each writes a whole answer and says what became of the request: answered,
// or abandoned where it was written, when the reply could not go out.
Outcome writeText(ReplyWriter& w, int status, std::string_view text,
                  std::source_location where = std::source_location::current());
Outcome writeResponse(ReplyWriter& w, int status, const Response& response,
                      std::source_location where = std::source_location::current());
Outcome writePicture(ReplyWriter& w, std::source_location where = std::source_location::current());
// The write's failure as the request's outcome.
Outcome written(const Result<void>& write, std::source_location where = std::source_location::current());

}  // namespace zavivede::http
