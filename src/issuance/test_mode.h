#pragma once

#include "http/server/http_types.h"
#include "runtime/context.h"

// The issuance's test mode: one fixed request walks through 10, 20 and 30
// with fixture files, and no registration service is met.
namespace zavivede::issuance {

// POST /issue-certificate while the agent runs in test mode.
http::Outcome homlogationSimuleReturn(const Context& context, http::ReplyWriter& w, http::Request& r);

}  // namespace zavivede::issuance
