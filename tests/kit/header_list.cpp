/*
 * Looks headers up by name, ignoring case: finding stops at the first match and returns a copy,
 * while counting goes through the whole list.
 */
#include "kit/header_list.h"

#include "base/text.h"

namespace zavivede::testing {

std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

size_t countHeader(const HeaderList& headers, std::string_view name) {
  size_t n = 0;
  for (const auto& [key, value] : headers) n += equalsIgnoringCase(key, name) ? 1 : 0;
  return n;
}

}  // namespace zavivede::testing
