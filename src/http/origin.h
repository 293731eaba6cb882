#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

// A web site as browsers tell one from another: its origin, the scheme, host
// and port of its pages. Two spellings of one origin are one site: letter case
// in the scheme and host, a default port written or left out, a host name
// outside ASCII in either of its forms ("café.example" is
// "xn--caf-dma.example", the form browsers send).
namespace zavivede::http {

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case, ASCII (Punycode labels); IPv6 without brackets
  uint16_t port = 0;   // the scheme's default when none was written

  // "https://app.example", "http://127.0.0.1:8000", "https://[::1]:8443":
  // the default port left out, as a browser's Origin header has it.
  std::string text() const;
  // How a person should read it: the text, followed, when its host has
  // labels outside ASCII, by their readable form in parentheses
  // ("https://xn--caf-dma.example (café.example)"). The ASCII form comes
  // first, as it cannot pass for another site.
  std::string display() const;

  // A page on this machine's loopback: localhost (and names under it, which
  // browsers keep on this machine) or an address of 127.0.0.0/8 or ::1.
  bool loopback() const;
  // Only a page that nobody on its network path can speak for: https, or a
  // plain http page served on this machine's loopback.
  bool secure() const;

  friend bool operator==(const Origin&, const Origin&) = default;
  friend auto operator<=>(const Origin&, const Origin&) = default;
};

// How much of a text is taken as the origin.
enum class OriginText {
  // The whole text is an origin, as a browser writes the Origin header: no
  // path, no credentials.
  Exact,
  // A URL, of which only the origin counts (a Referer, an address the user
  // typed): its path, query and fragment, and any credentials, are dropped.
  Url,
};

// The origin of `text`. Refused: "null" and anything without
// "scheme://host", a host with characters no host name has, a port outside
// 1 to 65535, and (Exact) anything after the port.
Result<Origin> parseOrigin(std::string_view text, OriginText kind = OriginText::Exact);

// The default port of a scheme that has one (http 80, https 443), else 0.
uint16_t defaultPort(std::string_view scheme);

}  // namespace zavivede::http
