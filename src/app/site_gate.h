#pragma once

#include <memory>
#include <string>

#include "http/server/router.h"
#include "platform/socket_owner.h"
#include "runtime/context.h"
#include "runtime/site_questions.h"

// Which web sites a route that acts for the user serves: a site the maker
// built in, or one the user allowed, and no other. A site nobody decided
// about waits while the user is asked; a site that is not secure, a page
// whose site the browser does not tell, and a page reaching the agent under
// another name are refused without a question. A program of the user's own
// (a request with none of a browser's page fields) is served.
//
// It decides before any of the body is read and without a worker; a request
// it refuses costs the page nothing but the answer.
namespace zavivede {

http::Gate siteGate(const Context* context, SitePurpose purpose, std::string name,
                    std::shared_ptr<const platform::SocketOwnerLookup> owners);

// Whether a preflight gets permission to go on, and under which origin: a
// page of a secure site that is not refused (its own origin), or a program
// ("*"). Unset: none.
std::optional<std::string> preflightOrigin(const Context& context, const http::Request& request);

}  // namespace zavivede
