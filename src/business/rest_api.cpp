#include "business/rest_api.h"

namespace zavivede::business {

http::HttpRequest jsonApiRequest(std::string method, std::string url, std::string_view token, std::string body) {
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

}  // namespace zavivede::business
