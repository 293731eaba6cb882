#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zavivede {

// What went wrong, for a caller that must act differently on it; the message
// says the rest. Set where the error arises and kept as layers add their
// prefixes, so a caller never reads it off the text.
enum class ErrorKind : uint8_t {
  other,      // nothing a caller branches on
  cancelled,  // the caller left, or the agent ends the work
  transport,  // a connection, socket or TLS exchange failed
  bound,      // a size or a count passed its bound
  input,      // what a page, a service, a module or a helper sent does not read
  refused,    // a rule said no: the site, the user, who serves a port, what a key signs
};

std::string_view errorKindName(ErrorKind kind);

// An error is a message and its kind. Lower layers put their step's prefix
// in front of the cause, callers add their own prefix on the way up; the
// kind stays the cause's.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;

  Error() = default;
  explicit Error(std::string text, ErrorKind why = ErrorKind::other) : message(std::move(text)), kind(why) {}

  [[nodiscard]] Error prefixed(std::string_view prefix) const {
    return Error(std::string(prefix) + message, kind);
  }
  [[nodiscard]] bool is(ErrorKind which) const { return kind == which; }
};

// The result of work that can fail. A class of its own rather than an alias
// of std::expected, which libstdc++ does not mark [[nodiscard]]: a call whose
// result nobody looks at then warns, and the error cannot be dropped
// unnoticed. Everything else is std::expected's.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // A result compared with a value, either way round: std::expected's own
  // comparison takes this class for a value and recurses.
  template <typename U>
    requires(!std::is_base_of_v<Base, U>)
  friend constexpr bool operator==(const Result& result, const U& value) {
    return result.has_value() && bool(*result == value);
  }
};

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

// The cause under a prefix of the caller's, of the cause's kind.
inline std::unexpected<Error> fail(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(cause.prefixed(prefix));
}

}  // namespace zavivede
