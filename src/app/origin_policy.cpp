#include "app/origin_policy.h"

#include <algorithm>

#include "base/text.h"

namespace zavivede {

std::string requestOrigin(const http::Request& request) {
  if (auto origin = request.headers.get("Origin")) return std::string(trim(*origin));
  auto referer = request.headers.get("Referer");
  if (!referer) return {};
  std::string_view url = trim(*referer);
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  size_t end = url.find_first_of("/?#", scheme + 3);
  std::string_view origin = url.substr(0, end);
  // Credentials in a URL are no part of its origin.
  size_t at = origin.find('@', scheme + 3);
  if (at != std::string_view::npos) return std::string(origin.substr(0, scheme + 3)) + std::string(origin.substr(at + 1));
  return std::string(origin);
}

bool originListed(const std::vector<std::string>& allowed, std::string_view origin) {
  if (origin.empty()) return false;
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& listed) { return equalsIgnoringCase(listed, origin); });
}

}  // namespace zavivede
