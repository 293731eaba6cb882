#include "app/user_policy.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/translation.h"
#include "http/request_scope.h"
#include "http/server/reply.h"

namespace zavivede {

Result<uid_t> peerUser(http::Request& request, const platform::SocketOwnerLookup& lookup) {
  http::ConnectionFacts* connection = request.connection;
  if (!connection) return fail("the request came on no connection");
  if (connection->peerUser) return static_cast<uid_t>(*connection->peerUser);
  auto owner = lookup({connection->peer.address, connection->peer.port},
                      {connection->local.address, connection->local.port});
  if (owner) connection->peerUser = *owner;
  return owner;
}

http::Gate ownUserGate(std::shared_ptr<const platform::SocketOwnerLookup> lookup, std::string name) {
  return [lookup = std::move(lookup), name = std::move(name)](http::ReplyWriter& w, http::Request& r) {
    const uid_t ours = ::geteuid();
    Result<uid_t> user = peerUser(r, *lookup);
    if (user && *user == ours) return true;
    setCorsHeaders(w);
    // The status line's words stay as HTTP has them; the page may show the
    // sentence to its user.
    writeText(w, 403, fmt::format("403 Forbidden: {}", _("this agent serves only the user who runs it")));
    if (user) {
      r.scope().log(_f("{}: refused a call from {} by uid {}: the agent serves only uid {}", name, r.peer, *user, ours));
    } else {
      // Fails closed: a peer nobody can vouch for is treated as a stranger.
      r.scope().log(
          _f("{}: refused a call from {} whose user could not be learned: {}", name, r.peer, user.error().message));
    }
    return false;
  };
}

}  // namespace zavivede
