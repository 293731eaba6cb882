/*
 * Serves the local API on the IPv4 loopback address until accepting fails for good. handleRequests
 * checks the port, opens the socket and then blocks in the event loop, while Listener takes
 * connections one after another and hands each to serveConnection with the shared router and
 * worker pool. Passing errors are retried after a growing pause; another error is kept, stops the
 * loop and becomes the returned Error.
 */
#include "core/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include <fmt/format.h>

#include "core/connection.h"
#include "core/console.h"
#include "core/routes.h"
#include "core/worker_pool.h"

namespace zavivede {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A port is a decimal number from 0 to 65535; 0 lets the system choose.
std::optional<uint16_t> parsePort(std::string_view text) {
  // Five digits at most keep the sum within 99999, so it cannot overflow: "70000" gets through the
  // loop and is refused by the range check, while "00080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool isTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec.value() == ENFILE || ec == asio::error::try_again;
}

// Its callbacks hold a bare this, so it must outlive the loop's run. One operation is pending at a
// time, either an accept or the retry timer.
class Listener {
 public:
  Listener(asio::io_context& io, tcp::acceptor& acceptor, std::shared_ptr<const Router> router)
      : io_(io), acceptor_(acceptor), router_(std::move(router)), workers_(std::make_shared<WorkerPool>()), timer_(io) {}

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) {
        backoff_ = std::chrono::milliseconds(0);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        serveConnection(std::move(socket), router_, workers_);
        accept();
        return;
      }
      if (isTemporary(ec)) {
        // Out of descriptors or memory for a moment: wait a little, as the
        // connections being served will free some.
        backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
        // The pause runs 5, 10, 20 and so on to 640, then stays at 1000 ms until an accept
        // succeeds.
        console::log(fmt::format("http: accept error: {}; retrying in {}ms", ec.message(), backoff_.count()));
        timer_.expires_after(backoff_);
        timer_.async_wait([this](boost::system::error_code) { accept(); });
        return;
      }
      failure_ = ec;
      io_.stop();
    });
  }

  std::optional<boost::system::error_code> failure() const { return failure_; }

 private:
  asio::io_context& io_;
  tcp::acceptor& acceptor_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<WorkerPool> workers_;
  asio::steady_timer timer_;
  std::chrono::milliseconds backoff_{0};
  std::optional<boost::system::error_code> failure_;
};

}  // namespace

Error handleRequests(const Context& context) {
  std::string port = context.apiPort();
  auto router = std::make_shared<const Router>(buildRouter(context));
  std::string address = "127.0.0.1:" + port;
  auto failed = [&](std::string text) {
    console::line(text);
    return Error(std::move(text));
  };

  auto number = parsePort(port);
  if (!number) return failed(fmt::format("listen tcp {}: invalid port \"{}\"", address, port));

  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), *number);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Must come before bind to have effect: a restart can then take the port while old connections
  // linger in TIME_WAIT. Each step runs only if the one before succeeded, so one check covers all
  // three.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return failed(fmt::format("listen tcp {}: bind: {}", address, ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed(fmt::format("listen tcp {}: listen: {}", address, ec.message()));

  Listener listener(io, acceptor, router);
  listener.accept();
  io.run();
  auto failure = listener.failure();
  // The fallback text covers a loop that ended with no error kept.
  return failed(fmt::format("accept tcp {}: {}", address, failure ? failure->message() : "listener stopped"));
}

}  // namespace zavivede
