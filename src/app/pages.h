#pragma once

#include <string>
#include <vector>

#include "runtime/context.h"
#include "http/server/http_types.h"

// The routes that only show that the agent is there, and the preflight reply.
namespace zavivede {

http::Outcome homePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);
http::Outcome pingPage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);
http::Outcome handshakePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);
// The answer to a preflight request. `allowedOrigins` are the origins that
// may call the path (empty: every one); a caller not among them gets no
// permission to go on.
http::Outcome handlePreflight(const std::vector<std::string>& allowedOrigins, http::ReplyWriter& w, http::Request& r,
                     const http::Params& p);

}  // namespace zavivede
