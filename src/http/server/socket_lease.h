#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <memory>

namespace zavivede::http {

class SocketLease;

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
class SocketLender {
 public:
  explicit SocketLender(boost::asio::ip::tcp::socket socket);
  virtual ~SocketLender() = default;
  SocketLender(const SocketLender&) = delete;
  SocketLender& operator=(const SocketLender&) = delete;

  bool lent() const { return lent_.load(); }
  // Asynchronous operations started and not yet completed.
  int pendingAsync() const { return pending_.load(); }

 protected:
  // The socket for one asynchronous operation the I/O side starts now. The
  // operation's completion handler calls asyncDone() before anything else.
  boost::asio::ip::tcp::socket& startAsync();
  void asyncDone();

  // The socket for what the I/O side does at once with it (learn the peer,
  // close it).
  boost::asio::ip::tcp::socket& ioSocket();

  // Where the I/O side runs; usable from any thread.
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Lends the socket to a worker; `self` is this lender, kept alive by the
  // lease.
  static SocketLease lend(std::shared_ptr<SocketLender> self);

  // The worker gave the socket back, on its own thread: the I/O side takes
  // over again (by posting to its executor; the socket is no longer lent).
  virtual void resume() = 0;

 private:
  friend class SocketLease;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::any_io_executor executor_;
  std::atomic<bool> lent_{false};
  std::atomic<int> pending_{0};
};

// The socket of a connection lent to the one worker that holds this lease.
// It is moved, never copied. giveBack() hands the socket back to the I/O
// side for the connection's next request; close(), or dropping a lease still
// held (an exception unwinding the worker included), ends the connection.
class SocketLease {
 public:
  SocketLease(SocketLease&& other) noexcept = default;
  // A held lease is never replaced by another.
  SocketLease& operator=(SocketLease&&) = delete;
  SocketLease(const SocketLease&) = delete;
  SocketLease& operator=(const SocketLease&) = delete;
  ~SocketLease();

  // Still held: neither given back nor closed.
  explicit operator bool() const { return static_cast<bool>(lender_); }

  // The socket, for blocking calls on the holder's thread. Checked: held.
  boost::asio::ip::tcp::socket& socket();

  // Whether the peer has closed its side or the connection broke; looks
  // without waiting and reads nothing. Bytes the peer sent ahead (its next
  // request) are no sign of leaving.
  bool peerLeft();

  // Hands the socket back: the I/O side reads the connection's next request.
  void giveBack();
  // Shuts the connection down and closes it; the I/O side never sees it
  // again. Nothing happens when the lease is no longer held.
  void close() noexcept;

 private:
  friend class SocketLender;
  explicit SocketLease(std::shared_ptr<SocketLender> lender) : lender_(std::move(lender)) {}

  std::shared_ptr<SocketLender> lender_;
};

}  // namespace zavivede::http
