#include "business/business_system.h"

#include "base/log_body.h"
#include "business/credentials.h"
#include "business/form_query.h"

namespace zavivede::business {

namespace {

constexpr std::string_view kCreateCostumerPath =
    "/action?controller=Sales\\V1\\Rest\\Unidade\\Controller&action=createCostumer";
constexpr std::string_view kPriceTablesPath =
    "/action?controller=Sales\\V1\\Rest\\TabelaDePreco\\Controller&action=getFilteredTables";

}  // namespace

BusinessSystem::BusinessSystem(const Context& context, http::RequestScope& scope)
    : env_(context.environment()),
      base_(getEnvShUrl(env_, context.businessDomainSuffix)),
      client_(context.httpClient()),
      scope_(scope) {}

Result<Secret> BusinessSystem::apiToken() { return getKXApiToken(env_, scope_); }

http::HttpRequest BusinessSystem::restRequest(std::string method, std::string url, std::string_view token,
                                              std::string body) {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"Authorization", "Bearer " + std::string(token)}};
  request.body = std::move(body);
  request.keepCutReply = true;
  return request;
}

Result<http::HttpRequest> BusinessSystem::storeRequest(std::string method, std::string url) {
  // Fails when the credential cannot be formed, before anything is sent.
  auto auth = getEnvShAuth(env_, scope_);
  if (!auth) return std::unexpected(auth.error());
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"Authorization", std::string(auth->view())});
  if (isHomologation(env_)) {
    scope_.log("RUNNIN IN HOM");
    request.headers.push_back({"User-Agent", "HOM ENV DOROVEVA"});
  }
  // Whatever of the answer arrived is relayed.
  request.keepCutReply = true;
  return request;
}

Result<http::HttpReply> BusinessSystem::send(http::HttpRequest& request) {
  request.scope = &scope_;
  return client_.send(request);
}

Result<http::HttpReply> BusinessSystem::findUnit(std::string_view token, std::string_view query) {
  http::HttpRequest lookup = restRequest("GET", base_ + "/unidade?" + std::string(query), token, {});
  lookup.replyLimit = kUnitReplyBound;
  return send(lookup);
}

Result<http::HttpReply> BusinessSystem::createCustomer(std::string_view token, std::string body) {
  http::HttpRequest create = restRequest("POST", base_ + std::string(kCreateCostumerPath), token, std::move(body));
  create.replyLimit = kUnitReplyBound;
  auto created = send(create);
  if (!created) {
    scope_.line(created.error().message);
    return created;
  }
  scope_.line(describeReply(*created));
  return created;
}

Result<void> BusinessSystem::priceTables(std::string_view token, std::string body, http::ReplyStream& answer) {
  http::HttpRequest call = restRequest("POST", base_ + std::string(kPriceTablesPath), token, std::move(body));
  // Part of the answer may be with the page already: a cut one must show.
  call.keepCutReply = false;
  call.stream = &answer;
  auto reply = send(call);
  if (!reply) {
    scope_.line(reply.error().message);
    return std::unexpected(reply.error());
  }
  return {};
}

Result<http::HttpReply> BusinessSystem::uploadFile(std::string_view token, std::string contentType,
                                                   http::BodyReader form, uint64_t length) {
  http::HttpRequest call;
  call.method = "POST";
  call.url = base_ + "/file";
  call.headers = {{"Content-Type", std::move(contentType)},
                  {"Accept", "application/json"},
                  {"Authorization", "Bearer " + std::string(token)}};
  call.bodyReader = std::move(form);
  call.bodyLength = length;
  call.keepCutReply = true;
  call.replyLimit = kImageReplyBound;
  auto reply = send(call);
  if (!reply) {
    scope_.log(reply.error().message);
    return reply;
  }
  scope_.line(describeReply(*reply));
  return reply;
}

Result<void> BusinessSystem::checkout(http::Request& in, http::ReplyStream& answer) {
  auto call = storeRequest("POST", base_ + "/loja/api-checkout");
  if (!call) return std::unexpected(call.error());
  streamBody(*call, in);
  // The log shows the answer's head and its leading part, kept on the way.
  http::HttpReply head;
  std::string logged;
  uint64_t length = 0;
  http::ReplyStream watched;
  watched.head = [&](const http::HttpReply& reply) {
    head = reply;
    return answer.head ? answer.head(reply) : Result<void>{};
  };
  watched.body = [&](std::string_view part) {
    length += part.size();
    if (logged.size() < kLoggedBodyLimit) logged.append(part.substr(0, kLoggedBodyLimit - logged.size()));
    return answer.body ? answer.body(part) : Result<void>{};
  };
  call->keepCutReply = false;
  call->stream = &watched;
  auto reply = send(*call);
  if (!reply) {
    scope_.line(reply.error().message);
    return std::unexpected(reply.error());
  }
  head.status = reply->status;
  scope_.line(describeReply(head));
  scope_.line(bodyStartForLog(logged, length));
  return {};
}

Result<http::HttpReply> BusinessSystem::orderDetail(std::string_view rawQuery) {
  auto call = storeRequest("GET", orderDetailUrl(base_, rawQuery));
  if (!call) return std::unexpected(call.error());
  auto reply = send(*call);
  if (!reply) return reply;
  scope_.line(bodyForLog(reply->body));
  return reply;
}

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

}  // namespace zavivede::business
