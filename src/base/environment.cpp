#include "base/environment.h"

#include <unistd.h>

namespace zavivede {

Environment::Environment(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) add(entry);
}

Environment Environment::process() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) env.add(*entry);
  return env;
}

void Environment::add(std::string_view entry) {
  size_t eq = entry.find('=');
  std::string_view name = entry.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
  if (find(name)) return;
  entries_.push_back(Entry{std::string(name), std::string(value)});
}

std::optional<std::string_view> Environment::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.name == name) return std::string_view(entry.value);
  }
  return std::nullopt;
}

}  // namespace zavivede
