// The client object's own part of the registration protocol: the request's
// message, the trace, and the names of its work files.
#include <fmt/format.h>

#include "base/console.h"
#include "base/json_text.h"
#include "base/text.h"
#include "issuance/issue_certificate.h"

namespace zavivede::issuance {

Result<std::string> workFileBase(std::string_view username) {
  if (username.size() < 16) {
    return fail(fmt::format("Código de solicitação inválido: tem {} bytes e precisa de ao menos 16", username.size()));
  }
  size_t end = 0;
  while (end < 16) {
    size_t length = utf8SequenceLength(username, end);
    end += length == 0 ? 1 : length;
  }
  std::string_view base = username.substr(0, end);
  if (base.find('/') != std::string_view::npos || base.find('\0') != std::string_view::npos) {
    return fail("Código de solicitação inválido: os 16 primeiros bytes não podem conter \"/\" nem NUL");
  }
  return std::string(base);
}

RuderazAvizuz::RuderazAvizuz(http::HttpClient& http, http::RequestScope& scope)
    : FileStorage(std::make_shared<issuance::FileStorage>()), scope_(&scope), service_(http, scope, *this) {}

RuderazAvizuz::RuderazAvizuz(http::HttpClient& http)
    : FileStorage(std::make_shared<issuance::FileStorage>()),
      ownScope_(std::make_unique<http::RequestScope>()),
      scope_(ownScope_.get()),
      service_(http, *scope_, *this) {}

std::string RuderazAvizuz::validationMessage() const {
  std::string message = "{\"mensagem\":";
  appendJsonString(message, Username);
  return message + "}";
}

void RuderazAvizuz::trace(std::string_view line) const {
  if (Debug) scope_->line(line);
}

}  // namespace zavivede::issuance
