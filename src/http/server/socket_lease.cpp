#include "http/server/socket_lease.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace zavivede::http {
namespace {

void keepRule(bool kept, const char* what) {
  if (!kept) throw std::logic_error(std::string("http: socket hand-off broken: ") + what);
}

}  // namespace

SocketLender::SocketLender(boost::asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), executor_(socket_.get_executor()) {}

boost::asio::ip::tcp::socket& SocketLender::startAsync() {
  keepRule(!lent_, "the I/O side starts an operation on a lent socket");
  ++pending_;
  return socket_;
}

void SocketLender::asyncDone() { --pending_; }

boost::asio::ip::tcp::socket& SocketLender::ioSocket() {
  keepRule(!lent_, "the I/O side uses a lent socket");
  return socket_;
}

SocketLease SocketLender::lend(std::shared_ptr<SocketLender> self) {
  keepRule(!self->lent_, "a socket lent twice");
  keepRule(self->pending_ == 0, "a socket lent with an asynchronous operation pending");
  self->lent_ = true;
  return SocketLease(std::move(self));
}

SocketLease::~SocketLease() { close(); }

boost::asio::ip::tcp::socket& SocketLease::socket() {
  keepRule(static_cast<bool>(lender_), "a socket used after its lease ended");
  return lender_->socket_;
}

bool SocketLease::peerLeft() {
  int fd = socket().native_handle();
  pollfd ready{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&ready, 1, 0) <= 0) return false;
  // A peer that shut down its sending side is taken as gone, as it is by
  // every proxy: a browser never half-closes and then waits for an answer.
  if (ready.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) return true;
  char next;
  ssize_t n = ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void SocketLease::giveBack() {
  keepRule(static_cast<bool>(lender_), "a lease given back twice");
  std::shared_ptr<SocketLender> lender = std::move(lender_);
  // Handed back before the I/O side is told, so that it finds it so.
  lender->lent_ = false;
  lender->resume();
}

void SocketLease::close() noexcept {
  if (!lender_) return;
  std::shared_ptr<SocketLender> lender = std::move(lender_);
  boost::system::error_code ignored;
  lender->socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  lender->socket_.close(ignored);
  lender->lent_ = false;
}

}  // namespace zavivede::http
