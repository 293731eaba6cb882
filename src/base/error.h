#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zavivede {

// An error is a plain message. Lower layers put their step's prefix in front of
// the cause, callers add their own prefix on the way up.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  [[nodiscard]] Error prefixed(std::string_view prefix) const {
    return Error(std::string(prefix) + message);
  }
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace zavivede
