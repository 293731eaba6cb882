#include "http/http_types.h"

#include <algorithm>

namespace zavivede::http {

void Fields::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

void Fields::add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Fields::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoringCase(f.name, name); });
}

std::optional<std::string_view> Fields::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalsIgnoringCase(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::string Request::readBody() {
  std::string out;
  if (!body) return out;
  char buffer[16384];
  while (size_t n = body->read(buffer, sizeof buffer)) out.append(buffer, n);
  return out;
}

std::string_view Params::get(std::string_view name) const {
  for (const auto& [key, value] : values_) {
    if (key == name) return value;
  }
  return {};
}

bool Params::has(std::string_view name) const {
  return std::any_of(values_.begin(), values_.end(), [&](const auto& kv) { return kv.first == name; });
}

}  // namespace zavivede::http
