#include "core/http_types.h"

#include <algorithm>

namespace zavivede::http {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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
