#include "business/purchase_relay.h"

#include "base/console.h"
#include "base/log_body.h"
#include "business/credentials.h"
#include "business/form_query.h"

namespace zavivede::business {
namespace {

// The store endpoints' request: the Basic credential and, in test mode, the
// User-Agent that tells the business system so. Fails when the credential
// cannot be formed, before anything is sent.
Result<http::HttpRequest> storeRequest(const Environment& env, std::string method, std::string url,
                                       http::RequestScope& scope) {
  auto auth = getEnvShAuth(env, scope);
  if (!auth) return std::unexpected(auth.error());
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"Authorization", std::move(*auth)});
  if (isHomologation(env)) {
    scope.log("RUNNIN IN HOM");
    request.headers.push_back({"User-Agent", "HOM ENV DOROVEVA"});
  }
  // Whatever of the answer arrived is relayed.
  request.keepCutReply = true;
  request.scope = &scope;
  return request;
}

}  // namespace

void streamBody(http::HttpRequest& out, http::Request& in) {
  // Without a length or a chunked coding a request has no body.
  bool chunked = !in.contentLength && in.headers.get("Transfer-Encoding");
  if (!in.body || (!chunked && in.contentLength.value_or(0) == 0)) {
    out.body.clear();
    out.bodyReader = nullptr;
    out.bodyLength.reset();
    return;
  }
  http::BodySource* source = in.body;
  // Whatever one read brings goes on at once: the business system sees the
  // body as fast as the browser sends it.
  out.bodyReader = [source](char* buffer, size_t size) -> Result<size_t> { return source->read(buffer, size); };
  out.bodyLength = in.contentLength;
}

std::string orderDetailUrl(std::string_view baseUrl, std::string_view rawQuery) {
  std::string url = std::string(baseUrl) + "/loja/api-pos-order-detail";
  if (size_t cut = url.find_first_of("?#"); cut != std::string::npos) url.erase(cut);
  std::string query = encodeQuery(parseForm(rawQuery));
  if (!query.empty()) url += "?" + query;
  return url;
}

Result<std::string> relayCheckout(const Context& context, http::Request& r) {
  http::RequestScope& scope = r.scope();
  Environment env = context.environment();
  auto call = storeRequest(env, "POST", getEnvShUrl(env, context.businessDomainSuffix) + "/loja/api-checkout", scope);
  if (!call) return std::unexpected(call.error());
  streamBody(*call, r);
  auto reply = context.httpClient().send(*call);
  if (!reply) {
    scope.line(reply.error().message);
    return std::unexpected(reply.error());
  }
  scope.line(describeReply(*reply));
  scope.line(bodyForLog(reply->body));
  return std::move(reply->body);
}

Result<std::string> relayOrderDetail(const Context& context, std::string_view rawQuery, http::RequestScope& scope) {
  Environment env = context.environment();
  auto call = storeRequest(env, "GET", orderDetailUrl(getEnvShUrl(env, context.businessDomainSuffix), rawQuery), scope);
  if (!call) return std::unexpected(call.error());
  auto reply = context.httpClient().send(*call);
  if (!reply) return std::unexpected(reply.error());
  scope.line(bodyForLog(reply->body));
  return std::move(reply->body);
}

}  // namespace zavivede::business
