#pragma once

// Running a request's handler, and sending on the I/O side an answer it made
// whole (the phase Writing) before the connection reads its next request.
#include <boost/asio/write.hpp>
#include <exception>

#include "http/server/connection_state.h"

namespace zavivede::http::connection {

// Runs part of a request's work as a handler runs; false when it abandoned
// the request.
template <typename Stream, typename Workers>
template <typename Work>
bool Connection<Stream, Workers>::invoke(Work&& work) {
  // What the handler marks as secret stays out of the line of an abandoned
  // request too.
  const RequestScope& scope = *scope_;
  auto inHandler = [&] { return fmt::format("    in the handler of {} {}", scope.method(), scope.route()); };
  try {
    Outcome outcome = work();
    if (!outcome) {
      logAbandoned(scope, outcome.error().reason, placeOf(outcome.error().where));
      return false;
    }
    // A reply that stopped going out, whose handler did not say so.
    if (const auto& failure = reply_->failure()) {
      logAbandoned(scope, failure->message, inHandler());
      return false;
    }
    return true;
  } catch (const std::exception& error) {
    logAbandoned(scope, error.what(), inHandler());
  } catch (...) {
    logAbandoned(scope, "unknown error", inHandler());
  }
  return false;
}

template <typename Stream, typename Workers>
bool Connection<Stream, Workers>::runHandler() {
  return invoke([this] { return router_->run(dispatch_, *reply_, request_); });
}

// What the request held is let go once its answer is made.
template <typename Stream, typename Workers>
void Connection<Stream, Workers>::requestDone() {
  request_.body = nullptr;
  request_.scope_ = nullptr;
  scope_.reset();
  size_t held = heldBody_.capacity();
  heldBody_.clear();
  // A worker gives its memory back as the request ends (see answerOn).
  if (!lent()) freed_->note(held);
}

template <typename Stream, typename Workers>
void Connection<Stream, Workers>::serveInline() {
  if (!runHandler()) {
    requestDone();
    close();
    return;
  }
  sendInline();
}

// Sends the answer the I/O side made, then reads the next request.
template <typename Stream, typename Workers>
void Connection<Stream, Workers>::sendInline() {
  moveTo(Phase::Writing);
  bool again = keepAlive() && parser_->is_done();
  bool unread = !parser_->is_done();
  out_ = reply_->finish(again);
  requestDone();
  asio::async_write(startAsync(), asio::buffer(out_),
                    [self = shared_from_this(), again, unread](beast::error_code ec, size_t) {
                      self->asyncDone();
                      if (ec || (!again && !unread)) {
                        self->close();
                      } else if (!again) {
                        self->moveTo(Phase::Lingering);
                        self->lingerThenClose();
                      } else {
                        self->moveTo(Phase::ReadingHead);
                        self->readHeader();
                      }
                    });
}

}  // namespace zavivede::http::connection
