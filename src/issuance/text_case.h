#pragma once

#include <string>
#include <string_view>

// Unicode case mapping (simple, one code point to one) of UTF-8 text, as the
// request codes and work-file names are compared and stored. Bytes that are
// not UTF-8 are kept as they are.
namespace zavivede::issuance {

std::string toUpperText(std::string_view text);
std::string toLowerText(std::string_view text);

}  // namespace zavivede::issuance
