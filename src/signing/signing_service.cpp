#include "signing/signing_service.h"

#include <fmt/format.h>

#include "base/log_body.h"

namespace zavivede::signing {

SigningService::SigningService(http::HttpClient& client, std::string baseUrl, std::string_view session,
                               http::RequestScope& scope)
    : client_(client), baseUrl_(std::move(baseUrl)), session_(session, scope), scope_(scope) {}

Result<http::HttpReply> SigningService::publishCertificates(std::string body) {
  return post("/set-certificates", std::move(body), kPublicationReplyBound);
}

Result<http::HttpReply> SigningService::exchangeLogin(std::string body) {
  return post("/set-certificate", std::move(body), kLoginReplyBound);
}

Result<http::HttpReply> SigningService::fetchTransaction(std::string body) {
  return post("/sign-info", std::move(body), kTransactionReplyBound);
}

Result<http::HttpReply> SigningService::returnTransaction(std::string body) {
  // The service has the signatures once it answers; its answer is only
  // logged, and a long one is logged in part anyway.
  return post("/sign-info", std::move(body), kReturnReplyBound, true);
}

Result<http::HttpReply> SigningService::post(std::string_view path, std::string body, uint64_t replyBound,
                                             bool cutAtBound) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = baseUrl_ + std::string(path);
  request.headers.push_back({"Authorization", std::string("Bearer ").append(session_.view())});
  request.body = std::move(body);
  request.replyLimit = replyBound;
  request.cutAtLimit = cutAtBound;
  request.scope = &scope_;
  auto reply = client_.send(request);
  // The error text names the address and the cause, never the credential.
  if (!reply) return fail(fmt::format("Post \"{}\": ", request.url), reply.error());
  return reply;
}

void SigningService::logReply(const http::HttpReply& reply) const { logServiceReply(reply, scope_); }

void logServiceReply(const http::HttpReply& reply, const console::Output& out) {
  out.log(describeReply(reply));
  out.log(bodyForLog(reply.body));
}

void readPendingLogin(const http::HttpReply& reply, LoginTransaction& login, console::Output& out) {
  // The PIN is a secret field: the output learns it as it is read.
  decodeLenient(reply.body, login, &out);
  out.log("Get a login with info");
  logServiceReply(reply, out);
}

}  // namespace zavivede::signing
