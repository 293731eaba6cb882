#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <memory>

#include "http/server/stream_ops.h"

namespace zavivede::http {

template <typename Stream>
class BasicSocketLease;

// Refuses, with a std::logic_error, a step that would break the hand-off rule.
void keepLendingRule(bool kept, const char* what);

// A connection's socket and the rule of who drives it. The I/O thread drives
// it with asynchronous operations; a worker, while it holds the socket's
// lease, with blocking calls. Never both: the socket is lent only while no
// asynchronous operation is pending on it, and while it is lent the I/O side
// neither starts one nor touches the socket at all.
//
// Both halves are checked on every use, in every build. A break is a fault
// of this code, never of the input: the step that would break the rule is
// refused with a std::logic_error before it touches the socket, which the
// thread's root logs, and the socket is never driven by two threads.
//
// The server's sockets are TCP ones (SocketLender); the same rule holds for
// any stream with StreamOps.
template <typename Stream>
class BasicSocketLender {
 public:
  explicit BasicSocketLender(Stream socket) : socket_(std::move(socket)), executor_(socket_.get_executor()) {}
  virtual ~BasicSocketLender() = default;
  BasicSocketLender(const BasicSocketLender&) = delete;
  BasicSocketLender& operator=(const BasicSocketLender&) = delete;

  bool lent() const { return lent_.load(); }
  // Asynchronous operations started and not yet completed.
  int pendingAsync() const { return pending_.load(); }

 protected:
  // The socket for one asynchronous operation the I/O side starts now. The
  // operation's completion handler calls asyncDone() before anything else.
  Stream& startAsync() {
    keepLendingRule(!lent_, "the I/O side starts an operation on a lent socket");
    ++pending_;
    return socket_;
  }
  void asyncDone() { --pending_; }

  // The socket for what the I/O side does at once with it (learn the peer,
  // close it).
  Stream& ioSocket() {
    keepLendingRule(!lent_, "the I/O side uses a lent socket");
    return socket_;
  }

  // Where the I/O side runs; usable from any thread.
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Lends the socket to a worker; `self` is this lender, kept alive by the
  // lease.
  static BasicSocketLease<Stream> lend(std::shared_ptr<BasicSocketLender> self) {
    keepLendingRule(!self->lent_, "a socket lent twice");
    keepLendingRule(self->pending_ == 0, "a socket lent with an asynchronous operation pending");
    self->lent_ = true;
    return BasicSocketLease<Stream>(std::move(self));
  }

  // The worker gave the socket back, on its own thread: the I/O side takes
  // over again (by posting to its executor; the socket is no longer lent).
  virtual void resume() = 0;

 private:
  friend class BasicSocketLease<Stream>;
  Stream socket_;
  boost::asio::any_io_executor executor_;
  std::atomic<bool> lent_{false};
  std::atomic<int> pending_{0};
};

// The socket of a connection lent to the one worker that holds this lease.
// It is moved, never copied. giveBack() hands the socket back to the I/O
// side for the connection's next request; close(), or dropping a lease still
// held (an exception unwinding the worker included), ends the connection.
template <typename Stream>
class BasicSocketLease {
 public:
  BasicSocketLease(BasicSocketLease&& other) noexcept = default;
  // A held lease is never replaced by another.
  BasicSocketLease& operator=(BasicSocketLease&&) = delete;
  BasicSocketLease(const BasicSocketLease&) = delete;
  BasicSocketLease& operator=(const BasicSocketLease&) = delete;
  ~BasicSocketLease() { close(); }

  // Still held: neither given back nor closed.
  explicit operator bool() const { return static_cast<bool>(lender_); }

  // The socket, for blocking calls on the holder's thread. Checked: held.
  Stream& socket() {
    keepLendingRule(static_cast<bool>(lender_), "a socket used after its lease ended");
    return lender_->socket_;
  }

  // Whether the peer has closed its side or the connection broke; looks
  // without waiting and reads nothing. Bytes the peer sent ahead (its next
  // request) are no sign of leaving.
  bool peerLeft() { return StreamOps<Stream>::peerLeft(socket()); }

  // Hands the socket back: the I/O side reads the connection's next request.
  void giveBack() {
    keepLendingRule(static_cast<bool>(lender_), "a lease given back twice");
    std::shared_ptr<BasicSocketLender<Stream>> lender = std::move(lender_);
    // Handed back before the I/O side is told, so that it finds it so.
    lender->lent_ = false;
    lender->resume();
  }

  // Shuts the connection down and closes it; the I/O side never sees it
  // again. Nothing happens when the lease is no longer held.
  void close() noexcept {
    if (!lender_) return;
    std::shared_ptr<BasicSocketLender<Stream>> lender = std::move(lender_);
    StreamOps<Stream>::close(lender->socket_);
    lender->lent_ = false;
  }

 private:
  friend class BasicSocketLender<Stream>;
  explicit BasicSocketLease(std::shared_ptr<BasicSocketLender<Stream>> lender) : lender_(std::move(lender)) {}

  std::shared_ptr<BasicSocketLender<Stream>> lender_;
};

using SocketLender = BasicSocketLender<boost::asio::ip::tcp::socket>;
using SocketLease = BasicSocketLease<boost::asio::ip::tcp::socket>;

extern template class BasicSocketLender<boost::asio::ip::tcp::socket>;
extern template class BasicSocketLease<boost::asio::ip::tcp::socket>;

}  // namespace zavivede::http
