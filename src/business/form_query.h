#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Query strings in the application/x-www-form-urlencoded manner.
namespace zavivede::business {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The name=value pairs of a query, in order. "+" is a space and "%XX" the
// byte it names; a "%" without two hex digits after it stays as it is, empty
// pieces are skipped, and a piece without "=" has the empty value.
QueryPairs parseQuery(std::string_view query);

// The pairs encoded again, sorted by name in byte order; pairs of the same
// name keep their order. Every byte but ASCII letters, digits, "-", ".", "_"
// and "~" is percent-encoded, a space as "+".
std::string encodeQuery(QueryPairs pairs);

std::string queryEscape(std::string_view text);

}  // namespace zavivede::business
