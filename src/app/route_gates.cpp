#include "app/route_gates.h"

#include "app/site_gate.h"
#include "app/user_policy.h"

namespace zavivede {

http::Gate forUserGate(const Context* context, std::shared_ptr<const platform::SocketOwnerLookup> owners,
                       std::string name, SitePurpose purpose) {
  return [user = ownUserGate(owners, name), site = siteGate(context, purpose, name, owners)](
             http::ReplyWriter& w, http::Request& r) -> http::GateAnswer {
    http::GateAnswer first = user(w, r);
    if (!first.through) return first;
    return site(w, r);
  };
}

}  // namespace zavivede
