#pragma once

#include <memory>
#include <string>

#include "http/server/router.h"
#include "platform/socket_owner.h"
#include "runtime/context.h"
#include "runtime/site_questions.h"

// The gates the route table puts before the routes that act for the user.
namespace zavivede {

// Who may call a route that acts for the user: a process of the agent's own
// user, then (for a page) a site the maker built in or the user allowed,
// asked about `purpose` when nobody decided. A stranger learns nothing of
// the site rules. `name` names the route in the log lines.
http::Gate forUserGate(const Context* context, std::shared_ptr<const platform::SocketOwnerLookup> owners,
                       std::string name, SitePurpose purpose);

}  // namespace zavivede
