#pragma once

#include "runtime/context.h"
#include "http/http_types.h"

// The routes that only show that the agent is there, and the preflight reply.
namespace zavivede {

void homePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);
void pingPage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);
void handshakePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);
void handlePreflight(http::ReplyWriter& w, http::Request& r, const http::Params& p);

}  // namespace zavivede
