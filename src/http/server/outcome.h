#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <utility>

namespace zavivede::http {

// Why a handler gave its request up, and where: the frame writes nothing more
// for it, closes the connection and logs the peer, the reason and the place.
struct Abandoned {
  std::string reason;
  std::source_location where;
};

// What a handler did with its request: answered it (whatever the status), or
// abandoned it.
using Outcome = std::expected<void, Abandoned>;

inline std::unexpected<Abandoned> abandon(std::string reason,
                                          std::source_location where = std::source_location::current()) {
  return std::unexpected<Abandoned>(Abandoned{std::move(reason), where});
}

}  // namespace zavivede::http
