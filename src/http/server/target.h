#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zavivede::http {

struct RequestTarget {
  std::string rawPath;   // as received, escapes kept
  std::string path;      // percent-decoded, for messages
  std::string rawQuery;  // as received, without the "?"
};

// Splits a request target (origin form "/a?b", absolute form
// "http://host/a?b", or "*") into its path and raw query. Unset when the
// target is malformed (no leading "/", a bad percent escape).
std::optional<RequestTarget> parseRequestTarget(std::string_view target);

}  // namespace zavivede::http
