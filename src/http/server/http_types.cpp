#include "http/server/http_types.h"

#include <algorithm>

#include <fmt/format.h>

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

Result<std::string> Request::readBody(uint64_t limit) {
  auto tooLarge = [limit] { return fail(ErrorKind::bound, fmt::format("request body larger than {} bytes", limit)); };
  if (contentLength && *contentLength > limit) return tooLarge();
  std::string out;
  if (!body) return out;
  if (auto whole = body->takeWhole()) {
    if (whole->size() > limit) return tooLarge();
    return std::move(*whole);
  }
  if (contentLength) out.reserve(static_cast<size_t>(*contentLength));
  char buffer[64 * 1024];
  for (;;) {
    Result<size_t> n = body->read(buffer, sizeof buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return tooLarge();
    out.append(buffer, *n);
  }
}

const Params::Param* Params::find(std::string_view name) const {
  for (const auto& param : values_) {
    if (param.name == name) return &param;
  }
  return nullptr;
}

std::string_view Params::get(std::string_view name) const {
  const Param* param = find(name);
  return param ? std::string_view(param->value) : std::string_view();
}

std::string_view Params::raw(std::string_view name) const {
  const Param* param = find(name);
  return param ? std::string_view(param->raw) : std::string_view();
}

bool Params::has(std::string_view name) const { return find(name) != nullptr; }

}  // namespace zavivede::http
