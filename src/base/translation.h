#pragma once
// (placeholder until the catalogues land)
#include <fmt/core.h>
#include <string>
namespace zavivede {
inline const char* _(const char* text) { return text; }
template <typename... Args>
std::string _f(fmt::format_string<Args...> english, Args&&... args) {
  return fmt::format(english, std::forward<Args>(args)...);
}
template <typename... Args>
std::string _n(fmt::format_string<Args...> singular, fmt::format_string<Args...> plural, unsigned long count,
               Args&&... args) {
  return count == 1 ? fmt::format(singular, std::forward<Args>(args)...) : fmt::format(plural, std::forward<Args>(args)...);
}
}  // namespace zavivede
