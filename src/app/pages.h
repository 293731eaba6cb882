#pragma once

#include <string>
#include <vector>

#include "runtime/context.h"
#include "http/http_types.h"

// The routes that only show that the agent is there, and the preflight reply.
namespace zavivede {

void homePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);
void pingPage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);
void handshakePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);
// The answer to a preflight request. `allowedOrigins` are the origins that
// may call the path (empty: every one); a caller not among them gets no
// permission to go on.
void handlePreflight(const std::vector<std::string>& allowedOrigins, http::ReplyWriter& w, http::Request& r,
                     const http::Params& p);

}  // namespace zavivede
