/*
 * Serves scripted HTTP replies over loopback, with one thread that accepts and one worker thread
 * per connection. A worker parses a request, hands it to the routing step, which records it and
 * runs the matching handler, and then writes the reply, repeating while the connection is kept
 * alive. Routes, recorded requests and the wake-ups for waiting tests share one lock, while the
 * list of connections and workers has its own. Shutdown ends the accepting thread first, so that
 * no worker can be added while the rest are stopped and joined.
 */
#include "kit/sim/sim_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <stdexcept>
#include <limits>

#include "base/file_descriptor.h"
#include "kit/header_list.h"

namespace zavivede::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> SimRequest::header(std::string_view name) const {
  return testing::findHeader(headers, name);
}

namespace {

SimReply withBody(std::string_view contentType, std::string body, int status) {
  SimReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", std::string(contentType));
  reply.body = std::move(body);
  return reply;
}

}  // namespace

SimReply SimReply::json(std::string body, int status) { return withBody("application/json", std::move(body), status); }

SimReply SimReply::text(std::string body, int status) {
  return withBody("text/plain; charset=utf-8", std::move(body), status);
}

// connectionsLock guards connections, workers and accepted. The two atomics are also read without
// it.
struct SimServer::Impl {
  FileDescriptor listener;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex connectionsLock;
  std::vector<int> connections;
  std::vector<std::thread> workers;
  uint64_t accepted = 0;
  std::atomic<uint64_t> bodyBytes{0};
};

SimServer::SimServer(uint16_t port) : impl_(std::make_unique<Impl>()) {
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The plain number is kept because the descriptor object is moved into impl_ below, while the
  // accepting thread goes on using the same number.
  int fd = listener.get();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("simulated service cannot bind port " + std::to_string(port));
  }
  ::listen(fd, 128);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the system picks the port at bind, so the real number has to be read back.
  port_ = ntohs(addr.sin_port);
  impl_->listener = std::move(listener);
  impl_->acceptor = std::thread([this, fd] {
    for (;;) {
      FileDescriptor accepted(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!accepted) {
        if (impl_->stopping) return;
        continue;
      }
      std::lock_guard guard(impl_->connectionsLock);
      // Checked again under the lock: a connection that arrives during shutdown is closed by its
      // FileDescriptor instead of getting a worker.
      if (impl_->stopping) return;
      // The connection's socket takes the descriptor over.
      int client = accepted.release();
      impl_->connections.push_back(client);
      uint64_t connection = ++impl_->accepted;
      impl_->workers.emplace_back([this, client, connection] { serve(client, connection); });
    }
  });
}

SimServer::~SimServer() {
  // The flag is set before the shutdown, so that when the blocked accept4 fails, the thread sees
  // it and returns instead of trying again.
  impl_->stopping = true;
  ::shutdown(impl_->listener.get(), SHUT_RDWR);
  impl_->listener.reset();
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(impl_->connectionsLock);
    for (int fd : impl_->connections) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each worker takes
    // connectionsLock on its way out and would otherwise wait forever.
    workers.swap(impl_->workers);
  }
  for (auto& worker : workers) worker.join();
}

std::string SimServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void SimServer::on(std::string method, std::string path, SimHandler handler) {
  std::lock_guard guard(lock_);
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void SimServer::otherwise(SimHandler handler) {
  std::lock_guard guard(lock_);
  otherwise_ = std::move(handler);
}

std::vector<SimRequest> SimServer::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

bool SimServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  return received_.wait_for(guard, timeout, [&] { return requests_.size() >= n; });
}

uint64_t SimServer::bodyBytesReceived() const { return impl_->bodyBytes.load(); }

bool SimServer::waitForBodyBytes(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  return received_.wait_for(guard, timeout, [&] { return impl_->bodyBytes.load() >= n; });
}

uint64_t SimServer::connectionsAccepted() const {
  std::lock_guard guard(impl_->connectionsLock);
  return impl_->accepted;
}

SimReply SimServer::answer(const SimRequest& request) {
  SimHandler handler;
  {
    std::lock_guard guard(lock_);
    // Recorded before the handler runs, so waitForRequests can return while the reply is still
    // being prepared.
    requests_.push_back(request);
    received_.notify_all();
    // The last route registered for a path wins, so a test can override.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == request.method && it->path == request.path) {
        handler = it->handler;
        break;
      }
    }
    if (!handler) handler = otherwise_;
  }
  if (!handler) {
    SimReply notFound;
    notFound.status = 404;
    return notFound;
  }
  // The handler is a copy and runs outside the lock, so it may call back into the server, and a
  // slow one does not hold up other connections.
  return handler(request);
}

void SimServer::serve(int fd, uint64_t connection) {
  asio::io_context io;
  tcp::socket socket(io, tcp::v4(), fd);
  // Lives across requests, since a read may already have fetched the start of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // Lifts Beast's default body limit, which would reject large uploads.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(1 << 20);
    beast::error_code ec;
    // Read piece by piece so that tests can watch a streamed body arrive.
    bhttp::read_header(socket, buffer, parser, ec);
    // Body bytes already added to the total. If the body grows from 1000 to 2500 bytes, the second
    // read adds 1500.
    size_t counted = 0;
    while (!ec && !parser.is_done()) {
      bhttp::read_some(socket, buffer, parser, ec);
      size_t now = parser.get().body().size();
      {
        // The counter is atomic, yet it changes under lock_ so that a waiter cannot miss the
        // change between testing its condition and going to sleep.
        std::lock_guard guard(lock_);
        impl_->bodyBytes += now - counted;
      }
      received_.notify_all();
      counted = now;
    }
    // This is also the normal way out, when the client closes an idle connection.
    if (ec) break;
    auto& req = parser.get();
    SimRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    // "/a?b=1" gives "/a"; without a question mark find returns npos and the whole target is kept.
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : req) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = req.body();
    request.connection = connection;

    SimReply reply = answer(request);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    // By now the request is recorded and the delay has passed, so a test can still see a dropped
    // request.
    if (reply.drop) break;

    // The head is written by hand so that headers go out exactly in the
    // scripted order (repeated names interleaved as given).
    bool keepAlive = req.keep_alive();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " ";
    head += reply.reason.empty() ? std::string(bhttp::obsolete_reason(bhttp::int_to_status(reply.status)))
                                 : reply.reason;
    head += "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
      // A length or transfer encoding set by the script, in any letter case, suppresses the
      // computed Content-Length, so a test can send a wrong one on purpose.
      hasLength = hasLength || beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding");
      head += name + ": " + value + "\r\n";
    }
    bool bodyless = (reply.status >= 100 && reply.status < 200) || reply.status == 204 || reply.status == 304;
    if (!hasLength && !bodyless) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (!keepAlive) head += "Connection: close\r\n";
    head += "\r\n";
    // An 11-byte body is announced as 11 bytes unless the script set its own length, but only 5
    // are sent.
    if (reply.truncate) {
      asio::write(socket, asio::buffer(head), ec);
      if (!ec) asio::write(socket, asio::buffer(reply.body.data(), reply.body.size() / 2), ec);
      break;
    }
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(reply.body)};
    asio::write(socket, parts, ec);
    if (ec || !keepAlive) break;
  }
  {
    // Forget the descriptor before it is closed, so that the destructor never
    // shuts down a number the system has handed out again.
    std::lock_guard guard(impl_->connectionsLock);
    std::erase(impl_->connections, fd);
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace zavivede::sim
