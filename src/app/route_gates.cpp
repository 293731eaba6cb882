#include "app/route_gates.h"

#include <fmt/format.h>

#include "app/origin_policy.h"
#include "app/user_policy.h"
#include "http/request_scope.h"
#include "http/server/reply.h"

namespace zavivede {

http::Gate originGate(const Context* context, std::string name) {
  return [context, name](http::ReplyWriter& w, http::Request& r) {
    std::vector<std::string> allowed = context->allowedOrigins();
    if (allowed.empty()) return true;
    std::string origin = requestOrigin(r);
    if (!originListed(allowed, origin)) {
      // Readable by the caller, so that a page of the wrong origin learns why.
      if (!origin.empty()) w.allowOrigin(origin);
      setCorsHeaders(w);
      writeText(w, 403, "403 Forbidden: this origin may not call this route");
      r.scope().log(fmt::format("{}: refused a call from origin \"{}\"", name, origin));
      return false;
    }
    w.allowOrigin(origin);
    return true;
  };
}

http::Gate forUserGate(const Context* context, std::shared_ptr<const platform::SocketOwnerLookup> owners,
                       std::string name) {
  return [user = ownUserGate(std::move(owners), name), origin = originGate(context, name)](http::ReplyWriter& w,
                                                                                          http::Request& r) {
    return user(w, r) && origin(w, r);
  };
}

}  // namespace zavivede
