#include "http/server/target.h"

#include "base/codecs.h"

namespace zavivede::http {

std::optional<RequestTarget> parseRequestTarget(std::string_view target) {
  if (target == "*") return RequestTarget{"*", "*", ""};
  std::string_view rest = target;
  size_t scheme = rest.find("://");
  if (!rest.empty() && rest.front() != '/' && scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      rest = "/";
    } else {
      rest.remove_prefix(slash);
      if (rest.front() == '?') return RequestTarget{"/", "/", std::string(rest.substr(1))};
    }
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  // A fragment has no place in a request; drop it as browsers never send one.
  rest = rest.substr(0, rest.find('#'));
  size_t question = rest.find('?');
  RequestTarget out;
  if (question != std::string_view::npos) out.rawQuery = std::string(rest.substr(question + 1));
  out.rawPath = std::string(rest.substr(0, question));
  auto path = percentDecode(out.rawPath);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

}  // namespace zavivede::http
