#include "issuance/issue_request.h"

#include "base/codecs.h"
#include "http/request_scope.h"
#include "base/records.h"

namespace zavivede::issuance {

Result<void> readIssueRequest(http::Request& r, IssueInput& input) {
  http::RequestScope& scope = r.scope();
  auto body = r.readBody(kIssueRequestLimit);
  if (!body) return std::unexpected(body.error());
  // The password and the application key are secret fields: the scope
  // learns them as they are read.
  return decodeStrict(*body, input, json_tree::Extent::FirstValue, &scope);
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  for (auto& [key, value] : parseForm(rawQuery)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

bool wantsFile(const http::Request& r) { return queryValue(r.rawQuery, "returnType") == "base64"; }

}  // namespace zavivede::issuance
