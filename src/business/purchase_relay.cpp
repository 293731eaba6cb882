#include "business/purchase_relay.h"

#include "base/console.h"
#include "base/log_body.h"
#include "business/credentials.h"
#include "business/form_query.h"
#include "http/reply.h"
#include "http/request_abort.h"

namespace zavivede::business {
namespace {

// The store endpoints' request: the Basic credential and, in test mode, the
// User-Agent that tells the business system so. A credential that cannot be
// formed abandons the request before anything is written or sent.
http::HttpRequest storeRequest(const Environment& env, std::string method, std::string url) {
  auto auth = getEnvShAuth(env);
  if (!auth) http::abortRequest(auth.error().message);
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"Authorization", std::move(*auth)});
  if (isHomologation(env)) {
    console::log("RUNNIN IN HOM");
    request.headers.push_back({"User-Agent", "HOM ENV DOROVEVA"});
  }
  // Whatever of the answer arrived is relayed.
  request.keepCutReply = true;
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

void relayCheckout(const Context& context, http::ReplyWriter& w, http::Request& r) {
  Environment env = context.environment();
  http::HttpRequest call = storeRequest(env, "POST", getEnvShUrl(env, context.businessDomainSuffix) + "/loja/api-checkout");
  setCorsHeaders(w);
  streamBody(call, r);
  auto reply = context.httpClient().send(call);
  if (!reply) {
    console::line(reply.error().message);
    http::abortRequest(reply.error().message);
  }
  console::line(describeReply(*reply));
  console::line(bodyForLog(reply->body));
  writeText(w, 200, reply->body);
}

void relayOrderDetail(const Context& context, http::ReplyWriter& w, http::Request& r) {
  Environment env = context.environment();
  http::HttpRequest call =
      storeRequest(env, "GET", orderDetailUrl(getEnvShUrl(env, context.businessDomainSuffix), r.rawQuery));
  setCorsHeaders(w);
  auto reply = context.httpClient().send(call);
  if (!reply) http::abortRequest(reply.error().message);
  console::line(bodyForLog(reply->body));
  writeText(w, 200, reply->body);
}

}  // namespace zavivede::business
