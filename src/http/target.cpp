#include "http/target.h"

namespace zavivede {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<RequestTarget> parseRequestTarget(std::string_view target) {
  if (target == "*") return RequestTarget{"*", ""};
  std::string_view rest = target;
  size_t scheme = rest.find("://");
  if (!rest.empty() && rest.front() != '/' && scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      rest = "/";
    } else {
      rest.remove_prefix(slash);
      if (rest.front() == '?') return RequestTarget{"/", std::string(rest.substr(1))};
    }
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  // A fragment has no place in a request; drop it as browsers never send one.
  rest = rest.substr(0, rest.find('#'));
  size_t question = rest.find('?');
  RequestTarget out;
  if (question != std::string_view::npos) out.rawQuery = std::string(rest.substr(question + 1));
  auto path = percentDecode(rest.substr(0, question));
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

}  // namespace zavivede
