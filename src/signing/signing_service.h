#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client/http_client.h"

namespace zavivede::signing {

// Posts the body to the signing service at baseUrl + path, with the user's
// session as bearer credential and no other header of ours, and returns the
// reply whatever its status. Fails when no reply comes (refused, name not
// resolved, TLS, connection lost), naming the address and the cause.
Result<http::HttpReply> callSigningService(http::HttpClient& client, std::string_view baseUrl, std::string_view path,
                                     std::string_view session, std::string body);

// Logs a reply of the service the way the flows do: its status, protocol and
// headers on one line, then its body, with any "password" value masked and
// no more than the log takes of a body.
void logServiceReply(const http::HttpReply& reply);

}  // namespace zavivede::signing
