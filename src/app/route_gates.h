#pragma once

#include <memory>
#include <string>

#include "http/server/router.h"
#include "platform/socket_owner.h"
#include "runtime/context.h"

// The gates the route table puts before the routes that act for the user.
namespace zavivede {

// Where only some origins may call the routes that act for the user, others
// get 403 before anything else happens: before any of the body is read, and
// without taking a worker. `name` names the route in the log line.
http::Gate originGate(const Context* context, std::string name);

// Who may call a route that acts for the user: a process of the agent's own
// user, then (when the agent keeps to a list of origins) a listed page. A
// stranger learns nothing of the origin rules.
http::Gate forUserGate(const Context* context, std::shared_ptr<const platform::SocketOwnerLookup> owners,
                       std::string name);

}  // namespace zavivede
