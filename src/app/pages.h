#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "http/server/http_types.h"

// The routes that only show that the agent is there, and the preflight reply.
namespace zavivede {

http::Outcome homePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);
http::Outcome pingPage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);
http::Outcome handshakePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);
// The answer to a preflight request. `permitted`: the origin the answer
// names ("*" for every one), or unset: the caller gets no permission to go
// on.
http::Outcome handlePreflight(const std::optional<std::string>& permitted, http::ReplyWriter& w, http::Request& r,
                              const http::Params& p);

}  // namespace zavivede
