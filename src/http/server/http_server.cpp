#include "http/server/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include <fmt/format.h>

#include "base/console.h"
#include "base/memory_return.h"
#include "http/server/connection.h"
#include "http/server/io_memory_trim.h"
#include "http/server/held_body.h"
#include "http/server/server_shutdown.h"
#include "base/worker_pool.h"
#include "base/translation.h"

namespace zavivede::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A port is a decimal number from 0 to 65535; 0 lets the system choose.
std::optional<uint16_t> parsePort(std::string_view text) {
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
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec.value() == ENFILE ||
         ec == asio::error::try_again;
}

// The pool's lanes: one for the routes of no share of their own, bounded by
// the whole pool, then one for each share of the router.
std::vector<size_t> lanes(const Router& router, size_t maxWorkers) {
  std::vector<size_t> limits = {maxWorkers};
  limits.insert(limits.end(), router.shares().begin(), router.shares().end());
  return limits;
}

}  // namespace

struct HttpServer::Impl {
  Impl(std::shared_ptr<const Router> r, size_t maxWorkers, uint64_t heldBodies, std::chrono::milliseconds stall)
      : io(1),
        acceptor(io),
        router(std::move(r)),
        workers(std::make_shared<WorkerPool>(maxWorkers, lanes(*router, maxWorkers))),
        bodies(std::make_shared<BodyBudget>(heldBodies)),
        shutdown(std::make_shared<ServerShutdown>()),
        freed(std::make_shared<IoMemoryTrim>(io.get_executor())),
        stall(stall),
        timer(io) {
    shutdown->setLoop([executor = io.get_executor()](std::function<void()> work) { asio::post(executor, std::move(work)); });
  }
  // Nothing may post to the loop once it is being destroyed.
  ~Impl() { shutdown->loopGone(); }

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) {
        backoff = std::chrono::milliseconds(0);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        serveConnection(std::move(socket), router, workers, bodies, shutdown, freed, stall);
        accept();
        return;
      }
      if (stopped) return;
      if (isTemporary(ec)) {
        // Out of descriptors or memory for a moment: wait a little, as the
        // connections being served will free some.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        console::log(_f("http: accept error: {}; retrying in {}ms", ec.message(), backoff.count()));
        timer.expires_after(backoff);
        timer.async_wait([this](boost::system::error_code) { accept(); });
        return;
      }
      failure = Error(fmt::format("accept tcp {}: {}", address, ec.message()), ErrorKind::transport);
      io.stop();
    });
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  std::shared_ptr<const Router> router;
  std::shared_ptr<WorkerPool> workers;
  std::shared_ptr<BodyBudget> bodies;
  std::shared_ptr<ServerShutdown> shutdown;
  std::shared_ptr<IoMemoryTrim> freed;
  std::chrono::milliseconds stall;
  asio::steady_timer timer;
  std::chrono::milliseconds backoff{0};
  std::string address;
  std::optional<Error> failure;
  std::atomic<bool> stopped{false};
};

HttpServer::HttpServer(std::shared_ptr<const Router> router, size_t maxWorkers, uint64_t heldBodies,
                       std::chrono::milliseconds stall)
    : impl_(std::make_unique<Impl>(std::move(router), maxWorkers, heldBodies, stall)) {
  // Requests that held large buffers give them back when they end (see the
  // connection); the allocator's side of that is set once, before any. The
  // agent sets it as it starts; a server made on its own (tests, benchmarks)
  // sets it here.
  setAllocatorPolicy();
}

HttpServer::~HttpServer() {
  // Handlers still running on workers go back to the connection's executor
  // when they end: the context must outlive them. With the loop stopped,
  // what they post is then dropped with the context.
  finish(kGrace);
}

bool HttpServer::finish(std::chrono::milliseconds grace) {
  stop();
  impl_->shutdown->beginDrain();
  if (impl_->workers->drain(std::chrono::steady_clock::now() + grace)) {
    impl_->workers->join();
    return true;
  }
  console::log(_f("http: requests still running after {} ms are cut", grace.count()));
  impl_->shutdown->cutInFlight();
  impl_->workers->join();
  return false;
}

Result<uint16_t> HttpServer::listen(std::string_view port) {
  impl_->address = "127.0.0.1:" + std::string(port);
  auto number = parsePort(port);
  if (!number) return fail(ErrorKind::input, fmt::format("listen tcp {}: invalid port \"{}\"", impl_->address, port));
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), *number);
  boost::system::error_code ec;
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return fail(ErrorKind::transport, fmt::format("listen tcp {}: bind: {}", impl_->address, ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ErrorKind::transport, fmt::format("listen tcp {}: listen: {}", impl_->address, ec.message()));
  return acceptor.local_endpoint().port();
}

Error HttpServer::run() {
  impl_->accept();
  // What a connection's handler lets out ends that connection (its state goes
  // with the unwinding), never the loop that serves all the others.
  for (;;) {
    try {
      impl_->io.run();
      break;
    } catch (const std::exception& error) {
      console::log(_f("http: a connection failed: {}", error.what()));
    } catch (...) {
      console::log(_("http: a connection failed"));
    }
  }
  if (impl_->failure) return *impl_->failure;
  return Error(fmt::format("http: server on {} stopped", impl_->address));
}

size_t HttpServer::workerThreads() const { return impl_->workers->threads(); }

void HttpServer::endRequests() { impl_->shutdown->live().endAll(); }

void HttpServer::stop() {
  // Before the listener goes: a request answered once nobody can connect any
  // more must not keep its connection for another one.
  impl_->shutdown->beginDrain();
  if (impl_->io.stopped()) return;
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->stopped = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
}

}  // namespace zavivede::http
