#include "signing/signing_service.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/log_body.h"

namespace zavivede::signing {
namespace {

// The most a reply of the service may hold before its call fails. A
// transaction carries a digest and, once signed, a signature per document,
// some 700 bytes each: 16 MiB holds over 20,000 documents. The pending login
// and the answer to a publication are a few hundred bytes.
constexpr uint64_t kTransactionReplyBound = 16 << 20;
constexpr uint64_t kReplyBound = 1 << 20;

}  // namespace

Result<http::HttpReply> callSigningService(http::HttpClient& client, std::string_view baseUrl, std::string_view path,
                                     std::string_view session, std::string body) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::string(baseUrl) + std::string(path);
  request.headers.push_back({"Authorization", "Bearer " + std::string(session)});
  request.body = std::move(body);
  request.replyLimit = path == "/sign-info" ? kTransactionReplyBound : kReplyBound;
  auto reply = client.send(request);
  // The error text names the address and the cause, never the credential.
  if (!reply) return fail(fmt::format("Post \"{}\": {}", request.url, reply.error().message));
  return reply;
}

void logServiceReply(const http::HttpReply& reply) {
  console::log(describeReply(reply));
  console::log(bodyForLog(reply.body));
}

}  // namespace zavivede::signing
