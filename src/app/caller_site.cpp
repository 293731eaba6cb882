/*
 * Sorts the callers of a request by its headers: Origin decides first, then Referer, and a Fetch
 * Metadata field without either marks a page that cannot be placed. What remains counts as a
 * program. The check of the Host header stands apart and shares no state with this.
 */
#include "app/caller_site.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/translation.h"

namespace zavivede {
namespace {

bool hasFetchMetadata(const http::Request& request) {
  for (const auto& field : request.headers.all()) {
    // "sec-fetch-" is 10 characters long, so the size test wants at least one more behind it:
    // "Sec-Fetch-Site", with 14, passes.
    if (field.name.size() > 10 && equalsIgnoringCase(std::string_view(field.name).substr(0, 10), "sec-fetch-")) {
      return true;
    }
  }
  return false;
}

Caller unknown(std::string why) { return {.kind = Caller::Kind::Unknown, .why = std::move(why)}; }

}  // namespace

Caller callerOf(const http::Request& request) {
  auto origin = request.headers.get("Origin");
  auto referer = request.headers.get("Referer");
  if (origin) {
    auto site = http::parseOrigin(*origin);
    // An Origin that does not parse settles the answer as Unknown; the Referer is not tried in its
    // place.
    if (!site) return unknown(fmt::format("Origin \"{}\": {}", printable(*origin), site.error().message));
    return {.kind = Caller::Kind::Page, .site = std::move(*site)};
  }
  if (referer) {
    auto site = http::parseOrigin(*referer, http::OriginText::Url);
    if (!site) return unknown(fmt::format("Referer \"{}\": {}", printable(*referer), site.error().message));
    return {.kind = Caller::Kind::Page, .site = std::move(*site)};
  }
  if (hasFetchMetadata(request)) return unknown(_("a page that sent neither Origin nor Referer"));
  return {.kind = Caller::Kind::Program};
}

bool namesTheAgent(std::string_view host, uint16_t port) {
  std::string_view name = host, portText;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:10000" gives the name "[::1]", brackets kept, and the port text "10000".
    name = host.substr(0, close + 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    portText = after.empty() ? after : after.substr(1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    portText = host.substr(colon + 1);
  }
  if (!equalsIgnoringCase(name, "127.0.0.1") && !equalsIgnoringCase(name, "localhost") && name != "[::1]") {
    return false;
  }
  // A Host without its port is no browser's (they write every port but the
  // scheme's default), and names a loopback address all the same.
  if (portText.empty()) return true;
  // Five digits at most keep std::stoul within its range; "99999" still parses, and then equals no
  // uint16_t.
  if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return std::stoul(std::string(portText)) == port;
}

}  // namespace zavivede
