#include "issuance/issue_request.h"

#include "base/codecs.h"
#include "base/console.h"
#include "base/records.h"

namespace zavivede::issuance {
namespace {

// Nothing a page legitimately sends comes near this: a CSR and a term
// signature are a few kilobytes.
constexpr size_t kMaxBody = 1024 * 1024;

}  // namespace

Result<void> readIssueRequest(http::Request& r, IssueInput& input) {
  auto body = r.readBody(kMaxBody);
  if (!body) return std::unexpected(body.error());
  if (auto read = decodeStrict(*body, input); !read) return read;
  console::addSecret(input.Password);
  console::addSecret(input.AppKey);
  return {};
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  for (auto& [key, value] : parseForm(rawQuery)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

bool wantsFile(const http::Request& r) { return queryValue(r.rawQuery, "returnType") == "base64"; }

}  // namespace zavivede::issuance
