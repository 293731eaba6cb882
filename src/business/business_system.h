#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "base/secret.h"
#include "http/client/http_client.h"
#include "http/server/http_types.h"
#include "http/request_scope.h"
#include "runtime/context.h"

namespace zavivede::business {

// Why a REST call cannot be made when neither KX_SH_APP_FULL nor KX_SH_APP
// gives a base URL.
inline constexpr std::string_view kNoBaseUrl = "Variáveis de ambiente não definidas KX_SH_APP || KX_SH_APP_FULL";

// The most a reply read whole may hold before its call fails, by what the
// business system sends: a unit lookup or a created customer is one unit's
// record, a few KB; an upload is answered with the image's record. The
// store's order detail keeps the client's own bound; the price tables and the
// checkout answer stream to the page and hold nothing, so only the service's
// own length bounds them.
inline constexpr uint64_t kUnitReplyBound = 4 << 20;
inline constexpr uint64_t kImageReplyBound = 1 << 20;

// The business system as one request sees it: its base URL (KX_SH_APP_FULL,
// or the instance's host under the built-in domain), read once; its two
// credentials, the store's Basic credential and the REST API's bearer token,
// read from the environment at their use and marked secret on the request;
// the headers of each kind of call; each call's reply bound; and the lines
// its calls write, for the request. Every call is made for the request: it
// is cut off once the request's work must stop.
class BusinessSystem {
 public:
  BusinessSystem(const Context& context, http::RequestScope& scope);

  // Empty when none is configured.
  const std::string& baseUrl() const { return base_; }
  // The environment the system was read from (test mode, temporary folder).
  const Environment& environment() const { return env_; }
  http::RequestScope& scope() const { return scope_; }

  // The REST API's bearer token; fails with "Chave de api não encontrada"
  // when there is none, before any call that would carry it goes out.
  Result<Secret> apiToken();

  // REST API calls, JSON in and out with the bearer token and nothing else
  // of ours; whatever of a reply arrives is used.
  // GET /unidade?<query>: the unit lookup.
  Result<http::HttpReply> findUnit(std::string_view token, std::string_view query);
  // POST createCostumer with the record; logs the reply's head.
  Result<http::HttpReply> createCustomer(std::string_view token, std::string body);
  // POST getFilteredTables with the filter (possibly no body at all), the
  // answer going to `answer` as it arrives.
  Result<void> priceTables(std::string_view token, std::string body, http::ReplyStream& answer);
  // POST /file with a multipart form of `length` bytes, which the reader
  // produces as the upload goes; logs the reply's head.
  Result<http::HttpReply> uploadFile(std::string_view token, std::string contentType, http::BodyReader form,
                                     uint64_t length);

  // Store calls, with the Basic credential and, in test mode, the User-Agent
  // that tells the business system so; no header of the browser's.
  // POST /loja/api-checkout, the browser's body streamed through as it comes
  // and the answer going to `answer` as it arrives; logs the reply once it
  // is over.
  Result<void> checkout(http::Request& in, http::ReplyStream& answer);
  // GET /loja/api-pos-order-detail with the browser's query encoded again;
  // logs the reply's body.
  Result<http::HttpReply> orderDetail(std::string_view rawQuery);

 private:
  http::HttpRequest restRequest(std::string method, std::string url, std::string_view token, std::string body);
  Result<http::HttpRequest> storeRequest(std::string method, std::string url);
  Result<http::HttpReply> send(http::HttpRequest& request);

  Environment env_;
  std::string base_;
  http::HttpClient& client_;
  http::RequestScope& scope_;
};

// The order-detail address: the base URL's own query (if any) is replaced.
std::string orderDetailUrl(std::string_view baseUrl, std::string_view rawQuery);

// Feeds the outgoing request from the incoming body as it arrives: with its
// length when the browser gave one, chunked otherwise.
void streamBody(http::HttpRequest& out, http::Request& in);

}  // namespace zavivede::business
