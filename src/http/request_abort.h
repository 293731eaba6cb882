#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace zavivede::http {

// Thrown by a handler to abandon its request: the frame writes nothing more,
// closes the connection, logs the peer, the reason and where it was raised, and
// goes on serving the other connections.
class RequestAbort : public std::runtime_error {
 public:
  RequestAbort(std::string reason, std::source_location where)
      : std::runtime_error(std::move(reason)), where_(where) {}

  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] inline void abortRequest(std::string reason,
                                      std::source_location where = std::source_location::current()) {
  throw RequestAbort(std::move(reason), where);
}

}  // namespace zavivede::http
