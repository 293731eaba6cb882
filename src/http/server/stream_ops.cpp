#include "http/server/stream_ops.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace zavivede::http {
namespace {

std::optional<Endpoint> endpointOf(const boost::asio::ip::tcp::endpoint& end) {
  return Endpoint{end.address().to_string(), end.port()};
}

}  // namespace

using TcpOps = StreamOps<boost::asio::ip::tcp::socket>;

std::optional<Endpoint> TcpOps::remote(Socket& socket) {
  boost::system::error_code ec;
  auto end = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpointOf(end);
}

std::optional<Endpoint> TcpOps::local(Socket& socket) {
  boost::system::error_code ec;
  auto end = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return endpointOf(end);
}

void TcpOps::shutdownSend(Socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
}

void TcpOps::close(Socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
}

void TcpOps::cancel(Socket& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
}

bool TcpOps::peerLeft(Socket& socket) {
  int fd = socket.native_handle();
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

void TcpOps::setNonBlocking(Socket& socket, bool on) {
  boost::system::error_code ignored;
  socket.non_blocking(on, ignored);
}

bool TcpOps::waitReady(Socket& socket, StreamWait wait, std::chrono::milliseconds limit) {
  pollfd watched{socket.native_handle(), static_cast<short>(wait == StreamWait::Read ? POLLIN : POLLOUT), 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = ::poll(&watched, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;
  }
}

}  // namespace zavivede::http
