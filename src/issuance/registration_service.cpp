#include "issuance/registration_service.h"

#include "base/codecs.h"

namespace zavivede::issuance {

Result<http::HttpReply> RegistrationService::lookUpServers(std::string_view poolUrl, std::string_view requestCode) {
  http::HttpRequest request;
  request.method = "GET";
  request.url = std::string(poolUrl) + "/pool/busca-urls?solicitacao=" + formEncode(requestCode);
  request.scope = &scope_;
  request.replyLimit = kReplyBound;
  return client_.send(request);
}

Result<http::HttpReply> RegistrationService::postForm(std::string url, std::string form, std::string_view cookies,
                                                      uint64_t replyBound) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(form);
  request.replyLimit = replyBound;
  request.freshConnection = true;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.scope = &scope_;
  if (!cookies.empty()) request.headers.push_back({"Cookie", std::string(cookies)});
  return client_.send(request);
}

}  // namespace zavivede::issuance
