#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "http/server/router.h"
#include "platform/socket_owner.h"

// Which processes may call the routes that act for the user: only those of
// the user who runs the agent. Another user of the same machine reaches
// 127.0.0.1 too, and their pages would otherwise sign with this user's keys.
// The user's own processes are trusted, as on the session bus; the origin
// check applies on top.
namespace zavivede {

// The user owning the peer's end of the request's connection, asked of
// `lookup` at the connection's first request that needs it and kept with the
// connection: its peer never changes. A failed lookup is not kept, so the
// connection's next request asks again.
Result<uid_t> peerUser(http::Request& request, const platform::SocketOwnerLookup& lookup);

// Lets a request through only when its peer belongs to the agent's own
// (effective) user; any other, or one whose user cannot be learned, gets 403
// and one log line under the route's `name`. It asks nothing of the body, so
// it decides before any of it is read.
http::Gate ownUserGate(std::shared_ptr<const platform::SocketOwnerLookup> lookup, std::string name);

}  // namespace zavivede
