#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client/http_client.h"

namespace zavivede::signing {

// The most a reply of the service may hold before its call fails, by what
// the service sends: a pending login, or the answer to a publication, is a
// few hundred bytes; a transaction to sign carries some 120 bytes per
// document, so 4 MiB holds over 30,000 of them (a reply read into a record
// costs several times its size while it is read); the answer to a returned
// transaction is only logged, and may repeat the transaction with its
// signatures, some 700 bytes per document.
inline constexpr uint64_t kLoginReplyBound = 1 << 20;
inline constexpr uint64_t kPublicationReplyBound = 1 << 20;
inline constexpr uint64_t kTransactionReplyBound = 4 << 20;
inline constexpr uint64_t kReturnReplyBound = 16 << 20;

// Posts the body to the signing service at baseUrl + path, with the user's
// session as bearer credential and no other header of ours, and returns the
// reply whatever its status. Fails when no reply comes (refused, name not
// resolved, TLS, connection lost) or when the reply passes the call's bound,
// naming the address and the cause; also when the page it is made for has
// left, since nothing more is sent for a page that is gone (unless the
// request's work outlives its page; see RequestScope).
Result<http::HttpReply> callSigningService(http::HttpClient& client, http::RequestScope& scope,
                                           std::string_view baseUrl, std::string_view path, std::string_view session,
                                           std::string body, uint64_t replyBound);

// Logs a reply of the service the way the flows do: its status, protocol and
// headers on one line, then its body, with any "password" value masked and
// no more than the log takes of a body.
void logServiceReply(const http::RequestScope& scope, const http::HttpReply& reply);

}  // namespace zavivede::signing
