#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/origin.h"
#include "http/server/http_types.h"

// Who is calling a route that acts for the user: a page of a web site, which
// the browser names, or a program of the user's own. Browsers name the page
// by Origin or Referer and mark every request a page makes with the Fetch
// Metadata fields (Sec-Fetch-*); a program sends none of them.
namespace zavivede {

struct Caller {
  enum class Kind {
    Program,  // none of Origin, Referer or Sec-Fetch-*: not a browser's page
    Page,     // a page of `site`
    Unknown,  // a page whose site cannot be told: refused
  };
  Kind kind = Kind::Unknown;
  http::Origin site;
  // Unknown: why, for the log line.
  std::string why;
};

Caller callerOf(const http::Request& request);

// Whether the request's Host names the agent itself: its loopback address or
// the name "localhost", and the port it listens on. A page on another name
// that resolves to 127.0.0.1 (a rebinding attack) names that name.
bool namesTheAgent(std::string_view host, uint16_t port);

}  // namespace zavivede
