#pragma once

// A request whose gate answered "later" (the phase AwaitingGate): it holds
// its head, and nothing more, until the decision comes.
#include <memory>
#include <utility>

#include "http/server/connection_state.h"

namespace zavivede::http::connection {

// Meanwhile the page is looked for now and then, as a page that left is
// waited for no more.
template <typename Stream, typename Workers>
void Connection<Stream, Workers>::waitForGate(std::shared_ptr<GateWait> wait) {
  moveTo(Phase::AwaitingGate);
  gateWait_ = wait;
  wait->start([weak = weak_from_this(), shutdown = shutdown_, waited = std::weak_ptr<GateWait>(wait)] {
    shutdown->post([weak, waited] {
      auto self = weak.lock();
      auto wait = waited.lock();
      if (self && wait && self->gateWait_ == wait) self->onGateSettled();
    });
  });
  lookForPage();
}

// The look's timer is all a waiting request has in flight, so it holds the
// connection: with no read or write pending, nothing else would, and the
// connection would close the moment its gate began to wait. It lets go
// once the wait is settled (which cancels it) or gone.
template <typename Stream, typename Workers>
void Connection<Stream, Workers>::lookForPage() {
  timer_.expires_after(kPageLookInterval);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->gateWait_) return;
    if (!Ops::peerLeft(self->ioSocket())) {
      self->lookForPage();
      return;
    }
    self->dropGateWait();
    self->requestDone();
    self->close();
  });
}

template <typename Stream, typename Workers>
void Connection<Stream, Workers>::dropGateWait() {
  if (auto wait = std::exchange(gateWait_, nullptr)) wait->cancel();
}

template <typename Stream, typename Workers>
void Connection<Stream, Workers>::onGateSettled() {
  timer_.cancel();
  auto wait = std::exchange(gateWait_, nullptr);
  bool goOn = false;
  if (!invoke([&]() -> Outcome {
        goOn = wait->finish(*reply_, request_);
        return {};
      })) {
    requestDone();
    close();
    return;
  }
  goOn ? admitted() : refusedByGate();
}

}  // namespace zavivede::http::connection
