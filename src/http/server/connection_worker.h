#pragma once

// The hand-off of a request to a worker (the phase OnWorker): the worker
// takes the socket's lease, runs the handler, reads a body the route
// streams, writes the reply, and gives the socket back in the phase the I/O
// side carries on in.
#include <boost/asio/post.hpp>

#include "base/memory_return.h"
#include "http/server/connection_state.h"

namespace zavivede::http::connection {

// The request body read on the handler's worker, straight from the socket.
template <typename Stream, typename Workers>
class SyncBody final : public BodySource {
 public:
  SyncBody(Connection<Stream, Workers>& connection, WorkerSocketIo<Stream>& io) : c_(connection), io_(io) {}

  Result<size_t> read(char* buffer, size_t size) override {
    if (size == 0) return 0;
    auto& parser = *c_.parser_;
    if (parser.is_done()) return 0;
    if (c_.interim_ == Connection<Stream, Workers>::Interim::Owed) {
      c_.interim_ = Connection<Stream, Workers>::Interim::Sent;
      if (auto sent = io_.write("HTTP/1.1 100 Continue\r\n\r\n", "reading request body"); !sent) {
        return std::unexpected(sent.error());
      }
    }
    // The buffer's room decides how much one read takes from the socket;
    // left as the head needed it, a large body would come 512 bytes a time.
    c_.buffer_.reserve(c_.buffer_.max_size());
    for (;;) {
      auto& body = parser.get().body();
      body.data = buffer;
      body.size = size;
      beast::error_code ec;
      io_.readSome(c_.buffer_, parser, ec);
      if (ec == asio::error::timed_out) {
        c_.stalledBody_ = true;
        return fail(ErrorKind::transport,
                    fmt::format("reading request body: nothing came for {}", spanText(io_.stall())));
      }
      if (ec && ec != bhttp::error::need_buffer) {
        c_.badBody_ = isBadInput(ec);
        return fail(c_.badBody_ ? ErrorKind::input : ErrorKind::transport, "reading request body: " + ec.message());
      }
      size_t got = size - body.size;
      if (got > 0 || parser.is_done()) return got;
    }
  }

 private:
  Connection<Stream, Workers>& c_;
  WorkerSocketIo<Stream>& io_;
};

// The frame's 400 for a body that broke the protocol, when nothing of the
// reply went out yet; the connection ends after it.
inline void sendBadRequest(ReplySink& sink, std::string_view origin) {
  // A peer that is gone already misses nothing.
  (void)sink.write(simpleReply(400, "400 Bad Request", origin));
}

template <typename Stream, typename Workers>
void Connection<Stream, Workers>::serveOnWorker() {
  // Moved before the worker may start: from then on it drives.
  moveTo(Phase::OnWorker);
  workers_->post(
      [self = shared_from_this(), lease = lend(shared_from_this())]() mutable { self->serveWith(std::move(lease)); },
      Router::share(dispatch_));
}

// The I/O side takes the socket back in the phase the worker left it in.
template <typename Stream, typename Workers>
void Connection<Stream, Workers>::resume() {
  asio::post(executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::Lingering) {
      self->lingerThenClose();
    } else {
      self->readHeader();
    }
  });
}

template <typename Stream, typename Workers>
void Connection<Stream, Workers>::serveWith(BasicSocketLease<Stream> lease) {
  Phase next;
  {
    // Registered while the request runs, so that the server's end can shut
    // the socket under a handler that waits on it.
    ServerShutdown::InFlight inFlight(*shutdown_, Ops::handle(lease.socket()));
    // Non-blocking while lent, so that WorkerSocketIo bounds every wait; as it was
    // for the I/O side once given back.
    Ops::setNonBlocking(lease.socket(), true);
    next = answerOn(lease);
    if (lease) Ops::setNonBlocking(lease.socket(), false);
  }
  // The phase goes with the socket: the lease hands both over at once.
  moveTo(next);
  if (next == Phase::Closed) {
    lease.close();
  } else {
    lease.giveBack();
  }
}

template <typename Stream, typename Workers>
Phase Connection<Stream, Workers>::answerOn(BasicSocketLease<Stream>& lease) {
  WorkerSocketIo<Stream> io(lease, stall_);
  SyncBody<Stream, Workers> streamed(*this, io);
  if (!request_.body) request_.body = &streamed;
  // The scope remembers a caller seen gone: it never comes back.
  scope_->watchCaller([&lease] { return lease.peerLeft(); });
  SyncSink<Stream> sink(io);
  reply_->attach(&sink, [this] { return keepAlive() && !shutdown_->draining(); });
  bool completed = runHandler();
  const bool heldLargeBuffer = scope_->memory().heldLargeBuffer();
  requestDone();
  FramedReply& reply = *reply_;
  // A draining server keeps no connection for another request.
  bool again = false;
  bool answered = false;
  if (!completed) {
    if (stalledBody_ && !reply.sent()) {
      (void)sink.write(simpleReply(408, "408 Request Timeout", answerOrigin()));
    } else if (badBody_ && !reply.sent()) {
      sendBadRequest(sink, answerOrigin());
      answered = true;
    }
  } else {
    again = keepAlive() && !shutdown_->draining();
    if (again && !drainBody(io)) {
      again = false;
      if (badBody_ && !reply.sent()) {
        sendBadRequest(sink, answerOrigin());
        completed = false;
        answered = true;
      }
    }
    if (completed) {
      answered = static_cast<bool>(sink.write(reply.finish(again)));
      if (!answered) again = false;
    }
    if (reply.mustClose()) again = false;
  }
  // An answer that went out before all of the request was read lingers, as
  // the client may still be sending; not when the server drains, or when the
  // client sent nothing for the stall limit.
  const bool linger = !again && answered && !parser_->is_done() && !shutdown_->draining() && !stalledBody_;
  // The request is over and its buffers are freed; its memory goes back
  // before the connection's next request is read.
  if (heldLargeBuffer) returnFreedMemory();
  if (again) return Phase::ReadingHead;
  return linger ? Phase::Lingering : Phase::Closed;
}

// Skips what is left of the request body; false when it is too much, bad
// (badBody_ tells) or the connection fails, and the connection is then not
// reused.
template <typename Stream, typename Workers>
bool Connection<Stream, Workers>::drainBody(WorkerSocketIo<Stream>& io) {
  if (parser_->is_done()) return true;
  // A client still waiting for its 100 Continue sends no body to skip.
  if (interim_ == Interim::Owed) return false;
  uint64_t skipped = 0;
  char scratch[8192];
  while (!parser_->is_done()) {
    auto& body = parser_->get().body();
    body.data = scratch;
    body.size = sizeof scratch;
    beast::error_code ec;
    io.readSome(buffer_, *parser_, ec);
    if (ec && ec != bhttp::error::need_buffer) {
      badBody_ = isBadInput(ec);
      stalledBody_ = ec == asio::error::timed_out;
      return false;
    }
    skipped += sizeof scratch - body.size;
    if (skipped > kDrainLimit) return false;
  }
  return true;
}

}  // namespace zavivede::http::connection
