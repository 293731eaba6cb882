#include "signing/signing_service.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/log_body.h"

namespace zavivede::signing {

Result<http::HttpReply> callSigningService(http::HttpClient& client, http::RequestScope& scope,
                                           std::string_view baseUrl, std::string_view path, std::string_view session,
                                           std::string body, uint64_t replyBound) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::string(baseUrl) + std::string(path);
  request.headers.push_back({"Authorization", "Bearer " + std::string(session)});
  request.body = std::move(body);
  request.replyLimit = replyBound;
  request.scope = &scope;
  auto reply = client.send(request);
  // The error text names the address and the cause, never the credential.
  if (!reply) return fail(fmt::format("Post \"{}\": {}", request.url, reply.error().message));
  return reply;
}

void logServiceReply(const http::RequestScope& scope, const http::HttpReply& reply) {
  scope.log(describeReply(reply));
  scope.log(bodyForLog(reply.body));
}

}  // namespace zavivede::signing
