#pragma once

// How a connection ends on the I/O side: an answer sent to a request whose
// rest is not read, the lingering after it (the phase Lingering), and the
// close.
#include <boost/asio/write.hpp>
#include <algorithm>

#include "http/server/connection_state.h"

namespace zavivede::http::connection {

// Answers a request whose rest is not read, and closes.
template <typename Stream, typename Workers>
void Connection<Stream, Workers>::sendAndClose(std::string bytes) {
  moveTo(Phase::Writing);
  requestDone();
  out_ = std::move(bytes);
  asio::async_write(startAsync(), asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
    self->asyncDone();
    if (ec) {
      self->close();
    } else {
      self->moveTo(Phase::Lingering);
      self->lingerThenClose();
    }
  });
}

// The work of Lingering: the answer went out, but the client may still be
// sending. No more is sent, and what comes is read and dropped, within
// bounds, before the connection closes.
template <typename Stream, typename Workers>
void Connection<Stream, Workers>::lingerThenClose() {
  Ops::shutdownSend(ioSocket());
  lingered_ = 0;
  lingerBytes_ = kLingerBytes;
  auto lingerTime = kLingerTime;
  if (auto rest = announcedRest(); rest && *rest > kLingerBytes) {
    lingerBytes_ = std::min(*rest, kLingerAnnouncedBytes);
    lingerTime = kLingerAnnouncedTime;
  }
  // What is read now is dropped: a small buffer does, out of no budget.
  buffer_.consume(buffer_.size());
  releaseBuffer();
  timer_.expires_after(lingerTime);
  timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && self->phase_ == Phase::Lingering) self->close();
  });
  lingerRead();
}

template <typename Stream, typename Workers>
void Connection<Stream, Workers>::lingerRead() {
  buffer_.consume(buffer_.size());
  auto room = buffer_.prepare(kLingerStep);
  startAsync().async_read_some(room, [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->asyncDone();
    // Closed by the time the lingering ran out: this read was cut by it.
    if (self->phase_ == Phase::Closed) return;
    self->lingered_ += n;
    if (ec || self->lingered_ >= self->lingerBytes_) {
      self->timer_.cancel();
      self->close();
    } else {
      self->lingerRead();
    }
  });
}

// What the client has still to send of a body of announced length, past
// what the read buffer holds; unset when the head was not read whole or
// announced no length.
template <typename Stream, typename Workers>
std::optional<uint64_t> Connection<Stream, Workers>::announcedRest() const {
  if (!parser_ || !parser_->is_header_done() || parser_->chunked() || parser_->is_done()) return std::nullopt;
  auto rest = parser_->content_length_remaining();
  if (!rest) return std::nullopt;
  return *rest - std::min<uint64_t>(*rest, buffer_.size());
}

// Ends the connection from the I/O side.
template <typename Stream, typename Workers>
void Connection<Stream, Workers>::close() {
  moveTo(Phase::Closed);
  // Freed as the last of its operations ends, right after this.
  freed_->note(buffer_.capacity() + heldBody_.capacity());
  Ops::close(ioSocket());
}

}  // namespace zavivede::http::connection
