#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/server/http_types.h"

// Which pages may call the routes that act for the user (sign, publish the
// user's certificates, issue, relay to the business system). With no list,
// every page may, as a browser lets any page reach 127.0.0.1; with one, only
// the listed origins.
namespace zavivede {

// The origin a request comes from: its Origin header, or failing that the
// origin (scheme, host and port) of its Referer; empty when it has neither.
std::string requestOrigin(const http::Request& request);

// Whether the origin is one of the list; scheme and host compare without
// regard to letter case, as origins do.
bool originListed(const std::vector<std::string>& allowed, std::string_view origin);

}  // namespace zavivede
