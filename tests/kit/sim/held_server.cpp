/*
 * Makes each request wait on a shared future until release() sets the promise, once at most; the
 * destructor releases too, unblocking waiting requests.
 */
#include "kit/sim/held_server.h"

namespace zavivede::sim {

HeldServer::HeldServer(SimReply reply) : released_(release_.get_future().share()) {
  server_.otherwise([released = released_, reply = std::move(reply)](const SimRequest&) {
    released.wait();
    return reply;
  });
}

HeldServer::~HeldServer() { release(); }

void HeldServer::release() {
  std::call_once(releasedOnce_, [this] { release_.set_value(); });
}

}  // namespace zavivede::sim
