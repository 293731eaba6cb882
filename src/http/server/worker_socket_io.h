#pragma once

// What a worker does with the socket of a connection it holds the lease of:
// blocking reads and writes, each bounded by the stall limit.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "http/server/framed_reply.h"
#include "http/server/socket_lease.h"
#include "http/server/stream_ops.h"

namespace zavivede::http::connection {

// A stall limit as a log line says it: "15 s", or "300 ms" below a second.
inline std::string spanText(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return fmt::format("{} s", span.count() / 1000);
  return fmt::format("{} ms", span.count());
}

inline bool wouldBlock(const boost::beast::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// A worker's blocking calls on a lent socket, each bounded by the stall
// limit: the socket is non-blocking while it is lent, and a call that
// cannot go on waits for the peer here, for at most `stall` each time. So a
// page that stops reading a long reply, or stops sending a body the handler
// streams, frees the worker, as a stalled head or held body frees its
// share on the I/O side.
template <typename Stream>
class WorkerSocketIo {
 public:
  WorkerSocketIo(BasicSocketLease<Stream>& lease, std::chrono::milliseconds stall) : lease_(lease), stall_(stall) {}

  Result<void> write(std::string_view bytes, std::string_view what) {
    while (!bytes.empty()) {
      boost::beast::error_code ec;
      bytes.remove_prefix(lease_.socket().write_some(boost::asio::buffer(bytes.data(), bytes.size()), ec));
      if (wouldBlock(ec)) {
        if (!StreamOps<Stream>::waitReady(lease_.socket(), StreamWait::Write, stall_)) {
          return fail(ErrorKind::transport, fmt::format("{}: the caller read nothing for {}", what, spanText(stall_)));
        }
      } else if (ec) {
        return fail(ErrorKind::transport, fmt::format("{}: {}", what, ec.message()));
      }
    }
    return {};
  }

  // One read of the request through its parser; a peer that sent nothing
  // for the stall limit is the error timed_out.
  template <typename Parser>
  void readSome(boost::beast::flat_buffer& buffer, Parser& parser, boost::beast::error_code& ec) {
    for (;;) {
      size_t parsed = boost::beast::http::read_some(lease_.socket(), buffer, parser, ec);
      if (!wouldBlock(ec)) return;
      // What was parsed before the socket ran dry is the caller's now.
      if (parsed > 0) {
        ec.clear();
        return;
      }
      if (!StreamOps<Stream>::waitReady(lease_.socket(), StreamWait::Read, stall_)) {
        ec = boost::asio::error::timed_out;
        return;
      }
    }
  }

  std::chrono::milliseconds stall() const { return stall_; }

 private:
  BasicSocketLease<Stream>& lease_;
  std::chrono::milliseconds stall_;
};

// Writes bytes to the socket from the worker that holds its lease.
template <typename Stream>
class SyncSink final : public ReplySink {
 public:
  explicit SyncSink(WorkerSocketIo<Stream>& io) : io_(io) {}
  Result<void> write(std::string_view bytes) override { return io_.write(bytes, "writing reply"); }

 private:
  WorkerSocketIo<Stream>& io_;
};

}  // namespace zavivede::http::connection
