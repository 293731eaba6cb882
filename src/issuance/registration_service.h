#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client/http_client.h"
#include "http/request_scope.h"

namespace zavivede::issuance {

// The most a reply of the service may hold before its call fails. The
// pool's list of servers and the validation, session and submission answers
// are a few hundred bytes of JSON; a retrieval carries the issued chain, some
// 10 KB of PEM. Both bounds leave a margin of a hundred times and more. The
// issuance's base URL is the page's choice, so they are all that stands
// between a hostile page and the agent's memory.
inline constexpr uint64_t kReplyBound = 1 << 20;
inline constexpr uint64_t kChainReplyBound = 4 << 20;

// The registration authority as one issuance step sees it: its pool service
// and its registration servers, the headers and the connection policy of
// each kind of call and each call's reply bound, all for the request the
// step runs for (its calls are cut off once the step's work must stop). The
// protocol on top (the MAC, its session, the cookies) is the step's.
class RegistrationService {
 public:
  RegistrationService(http::HttpClient& client, http::RequestScope& scope) : client_(client), scope_(scope) {}

  // GET <poolUrl>/pool/busca-urls?solicitacao=<request code>: the servers
  // that can take the request. Shares the agent's connections.
  Result<http::HttpReply> lookUpServers(std::string_view poolUrl, std::string_view requestCode);

  // A form POST to a registration server, JSON expected back, with the
  // cookies given (a "Cookie" value; empty: none), read up to `replyBound`.
  // Every form request goes out on a connection of its own, as the service
  // is used to: a kept connection that the service drops just as a request
  // goes out would fail the step, since a request is never sent twice.
  Result<http::HttpReply> postForm(std::string url, std::string form, std::string_view cookies, uint64_t replyBound);

 private:
  http::HttpClient& client_;
  http::RequestScope& scope_;
};

}  // namespace zavivede::issuance
