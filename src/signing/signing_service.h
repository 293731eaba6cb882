#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "base/error.h"
#include "http/client/http_client.h"
#include "http/request_scope.h"
#include "signing/signing_records.h"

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

// The remote signing service as one request sees it: its address (chosen by
// the page's environment selector), the user's session as the bearer
// credential and no other header of ours, each call's reply bound, and the
// log lines of its replies, all written for the request.
//
// Every call posts its body and returns the reply whatever its status. It
// fails when no reply comes (refused, name not resolved, TLS, connection
// lost) or when the reply passes the call's bound, naming the address and
// the cause, never the credential; also once the request's work must stop
// (see RequestScope: an exchange outlives its page only for a while). The
// answer to a returned transaction is only logged: past its bound it is cut
// there, and the call succeeds.
class SigningService {
 public:
  // The session is marked secret on the request as it comes.
  SigningService(http::HttpClient& client, std::string baseUrl, std::string_view session,
                 http::RequestScope& scope);

  // POST /set-certificates: publishes the user's certificates.
  Result<http::HttpReply> publishCertificates(std::string body);
  // POST /set-certificate: fetches or discards a pending login.
  Result<http::HttpReply> exchangeLogin(std::string body);
  // POST /sign-info: fetches the transaction to sign ("get-data").
  Result<http::HttpReply> fetchTransaction(std::string body);
  // POST /sign-info: returns the signed transaction ("set-data").
  Result<http::HttpReply> returnTransaction(std::string body);

  // Logs a reply of the service the way the flows do: its status, protocol
  // and headers on one line, then its body, with any "password" value masked
  // and no more than the log takes of a body.
  void logReply(const http::HttpReply& reply) const;

 private:
  // `cutAtBound`: a reply past its bound is cut there rather than failing.
  Result<http::HttpReply> post(std::string_view path, std::string body, uint64_t replyBound, bool cutAtBound = false);

  http::HttpClient& client_;
  std::string baseUrl_;
  Secret session_;
  http::RequestScope& scope_;
};

// What logReply writes of a reply, through `out`.
void logServiceReply(const http::HttpReply& reply, const console::Output& out);

// The pending login of the service's answer, read over `login` (what the
// answer leaves out keeps its value); its PIN becomes a secret of `out`
// before the answer is logged through it.
void readPendingLogin(const http::HttpReply& reply, LoginTransaction& login, console::Output& out);

}  // namespace zavivede::signing
