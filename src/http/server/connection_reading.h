#pragma once

// Reading a request on the I/O side: its head, the route's gate, and a body
// the route takes whole (the phases ReadingHead and HoldingBody).
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <limits>

#include "base/console.h"
#include "base/text.h"
#include "base/translation.h"
#include "http/server/connection_state.h"
#include "http/server/target.h"

namespace zavivede::http::connection {

template <typename Stream, typename Workers>
void Connection<Stream, Workers>::readHeader() {
  // Between requests a connection holds no more than a small buffer.
  releaseBuffer();
  parser_.emplace();
  parser_->header_limit(kHeadLimit);
  // No limit on the body; "none" is not usable here, as this Beast compares
  // a Content-Length with an empty limit as if it were exceeded.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  watchStall(true);
  bhttp::async_read_header(startAsync(), buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->asyncDone();
    self->onHeader(ec);
  });
}

// Cuts the read in progress when it makes no progress for the stall limit.
// A head is cut only once some of it came: a connection kept for its next
// request waits for it, and holds nothing meanwhile.
template <typename Stream, typename Workers>
void Connection<Stream, Workers>::watchStall(bool head) {
  stalled_ = false;
  timer_.expires_after(stall_);
  // A wait that ended as its read did may still run: it then finds a newer
  // watch, and leaves it be.
  timer_.async_wait([weak = weak_from_this(), head, watch = ++watch_](beast::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->lent() || self->watch_ != watch) return;
    if (head && self->buffer_.size() == 0) {
      self->watchStall(true);
      return;
    }
    self->stalled_ = true;
    Ops::cancel(self->ioSocket());
  });
}

// The read ended, and its watch with it; true when it was cut for making no
// progress, and the request is then answered 408.
template <typename Stream, typename Workers>
bool Connection<Stream, Workers>::endWatch(beast::error_code ec) {
  ++watch_;
  timer_.cancel();
  if (!stalled_ || ec != asio::error::operation_aborted) return false;
  sendAndClose(simpleReply(408, "408 Request Timeout", answerOrigin()));
  return true;
}

// Lets go of the read buffer when it holds nothing, with its share of the
// budget.
template <typename Stream, typename Workers>
void Connection<Stream, Workers>::releaseBuffer() {
  if (buffer_.size() != 0) return;
  size_t held = buffer_.capacity();
  buffer_.shrink_to_fit();
  if (bufferShare_) {
    bodies_->giveBack(kHeadLimit);
    bufferShare_ = false;
  }
  freed_->note(held);
}

// Grows the read buffer for a body, out of the budget of held bodies;
// false when the budget has no room for it.
template <typename Stream, typename Workers>
bool Connection<Stream, Workers>::growBuffer() {
  // A body that fits the buffer as the head left it needs no more.
  if (request_.contentLength && *request_.contentLength <= buffer_.capacity()) return true;
  if (!bufferShare_) {
    if (!bodies_->take(kHeadLimit)) return false;
    bufferShare_ = true;
  }
  // The buffer's room decides how much one read takes from the socket;
  // left as the head needed it, a large body would come 512 bytes a time.
  buffer_.reserve(buffer_.max_size());
  return true;
}

template <typename Stream, typename Workers>
void Connection<Stream, Workers>::onHeader(beast::error_code ec) {
  if (endWatch(ec)) return;
  if (ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      sendAndClose(simpleReply(431, "431 Request Header Fields Too Large", answerOrigin()));
    } else if (ec.category() == beast::error_code(bhttp::error::end_of_stream).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      sendAndClose(simpleReply(400, "400 Bad Request", answerOrigin()));
    } else {
      close();
    }
    return;
  }
  auto& message = parser_->get();
  auto target = parseRequestTarget(message.target());
  // A request may come from one origin only; which of two would count is
  // anybody's guess.
  if (!target || fieldCount(message, bhttp::field::origin) > 1) {
    sendAndClose(simpleReply(400, "400 Bad Request", answerOrigin()));
    return;
  }
  request_ = Request{};
  request_.method = std::string(message.method_string());
  request_.target = std::string(message.target());
  request_.rawPath = std::move(target->rawPath);
  request_.path = std::move(target->path);
  request_.rawQuery = std::move(target->rawQuery);
  request_.peer = peer_;
  request_.connection = &facts_;
  for (const auto& field : message) request_.headers.add(field.name_string(), field.value());
  if (auto length = parser_->content_length()) request_.contentLength = *length;
  closeAfterReply_ = false;
  if (auto codings = transferCodings(message)) {
    if (int refusal = refuseCodings(*codings)) {
      sendAndClose(refusal == 501 ? simpleReply(501, "501 Not Implemented", answerOrigin())
                                  : simpleReply(400, "400 Bad Request", answerOrigin()));
      return;
    }
    // An HTTP/1.0 peer cannot have meant it; the connection ends with the reply.
    if (message.version() < 11) closeAfterReply_ = true;
  }
  auto expect = request_.headers.get("Expect");
  interim_ = expect && equalsIgnoringCase(*expect, "100-continue") && message.version() >= 11 ? Interim::Owed
                                                                                                : Interim::None;
  badBody_ = false;
  stalledBody_ = false;
  dispatch_ = router_->dispatch(request_.method, request_.rawPath, request_.rawQuery);
  reply_.emplace(request_.method == "HEAD", message.version());
  // Only work on a worker can still run when the server ends: what the I/O
  // thread answers is never in flight then, and skips the registry's lock.
  scope_.emplace(peer_, request_.method, std::string(routeName()),
                 dispatch_.kind == Router::Dispatch::Kind::Route ? dispatch_.route->afterCallerLeaves
                                                                 : AfterCallerLeaves::cut(),
                 Router::mayBlock(dispatch_) ? &shutdown_->live() : nullptr);
  request_.scope_ = &*scope_;

  if (dispatch_.kind != Router::Dispatch::Kind::Route || !dispatch_.route->gate) {
    admitted();
    return;
  }
  std::optional<GateAnswer> answer;
  if (!invoke([&]() -> Outcome {
        answer = dispatch_.route->gate(*reply_, request_);
        return {};
      })) {
    close();
    return;
  }
  if (answer->later) {
    waitForGate(std::move(answer->later));
  } else if (answer->through) {
    admitted();
  } else {
    refusedByGate();
  }
}

// Past the route's gate: the body, then the handler.
template <typename Stream, typename Workers>
void Connection<Stream, Workers>::admitted() {
  if (auto bound = Router::heldBody(dispatch_)) {
    readHeldBody(*bound);
  } else {
    serveOnWorker();
  }
}

// The gate answered the request itself: the body is never read, so the
// connection ends with the answer.
template <typename Stream, typename Workers>
void Connection<Stream, Workers>::refusedByGate() {
  if (!parser_->is_done()) closeAfterReply_ = true;
  sendInline();
}

// Reads the body whole, up to its bound, then serves the request. A body
// announced beyond its bound is not read at all: the handler names it too
// large, and the connection ends with the answer.
template <typename Stream, typename Workers>
void Connection<Stream, Workers>::readHeldBody(uint64_t bound) {
  moveTo(Phase::HoldingBody);
  request_.body = &heldBody_;
  heldBody_.start(bound, request_.contentLength);
  if (parser_->is_done() || heldBody_.cut()) {
    bodyRead();
    return;
  }
  if (!growBuffer()) {
    refuseForBudget();
    return;
  }
  if (interim_ != Interim::Owed) {
    readBodySome();
    return;
  }
  interim_ = Interim::Sent;
  out_ = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(startAsync(), asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
    self->asyncDone();
    if (ec) {
      self->close();
    } else {
      self->readBodySome();
    }
  });
}

template <typename Stream, typename Workers>
void Connection<Stream, Workers>::refuseForBudget() {
  console::log(_f("http: request from {} refused: too many request bodies held at once", peer_));
  sendAndClose(simpleReply(503, "503 Service Unavailable", answerOrigin()));
}

template <typename Stream, typename Workers>
void Connection<Stream, Workers>::readBodySome() {
  auto room = heldBody_.room(kBodyStep);
  if (!room) {
    refuseForBudget();
    return;
  }
  if (room->empty()) {
    bodyRead();
    return;
  }
  auto& body = parser_->get().body();
  body.data = room->data();
  body.size = room->size();
  watchStall(false);
  bhttp::async_read_some(startAsync(), buffer_, *parser_,
                         [self = shared_from_this(), given = room->size()](beast::error_code ec, size_t) {
                           self->asyncDone();
                           self->onBodySome(ec, given);
                         });
}

template <typename Stream, typename Workers>
void Connection<Stream, Workers>::onBodySome(beast::error_code ec, size_t given) {
  heldBody_.filled(given - parser_->get().body().size);
  if (endWatch(ec)) return;
  if (ec && ec != bhttp::error::need_buffer) {
    // A body that broke the protocol or its limits (a chunk line or a
    // trailer too long, a bad chunk) is answered; one cut off is not.
    if (isBadInput(ec)) {
      sendAndClose(simpleReply(400, "400 Bad Request", answerOrigin()));
    } else {
      close();
    }
    return;
  }
  if (parser_->is_done()) {
    bodyRead();
  } else {
    readBodySome();
  }
}

template <typename Stream, typename Workers>
void Connection<Stream, Workers>::bodyRead() {
  // Read whole: the room the body needed is not kept while it is served.
  releaseBuffer();
  if (heldBody_.cut()) closeAfterReply_ = true;
  if (Router::mayBlock(dispatch_)) {
    serveOnWorker();
  } else {
    serveInline();
  }
}

}  // namespace zavivede::http::connection
