#include "kit/test_http.h"

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>
#include <limits>

#include "kit/header_list.h"

namespace zavivede::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> TestReply::header(std::string_view name) const { return findHeader(headers, name); }

size_t TestReply::count(std::string_view name) const { return countHeader(headers, name); }

struct TestConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
  std::string raw;  // what readRaw has read
};

namespace {

// Reads into `out` until `wanted` is in it, the peer closes or the guard
// time is over.
void readUntil(tcp::socket& socket, std::string& out, std::optional<std::string_view> wanted,
               std::chrono::milliseconds guard) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  while (!wanted || out.find(*wanted) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    beast::error_code ec;
    size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (n == 0 || ec) break;
    out.append(buffer, n);
  }
}

}  // namespace

TestConnection::TestConnection(uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

TestConnection::~TestConnection() {
  beast::error_code ignored;
  impl_->socket.close(ignored);
}

TestReply TestConnection::send(const TestRequest& request) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(request.target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [name, value] : request.headers) req.set(name, value);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    req.body() = request.body;
    req.prepare_payload();
  }
  // A server may answer and close before it has read a whole body (one over
  // its bound), so that the rest of the body meets a closed connection: its
  // answer is still to be read, and only without one is the write's error the
  // outcome.
  beast::error_code writeError;
  bhttp::write(impl_->socket, req, writeError);

  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.skip(request.method == "HEAD");
  beast::error_code readError;
  bhttp::read(impl_->socket, impl_->buffer, parser, readError);
  if (readError) throw beast::system_error(writeError ? writeError : readError);
  auto& res = parser.get();
  TestReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.body = res.body();
  return reply;
}

void TestConnection::sendRaw(std::string_view bytes) { asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size())); }

std::string TestConnection::readRaw(std::optional<std::string_view> wanted, std::chrono::milliseconds guard) {
  readUntil(impl_->socket, impl_->raw, wanted, guard);
  return impl_->raw;
}

int TestConnection::nativeHandle() { return impl_->socket.native_handle(); }

void TestConnection::close() {
  beast::error_code ignored;
  impl_->socket.close(ignored);
}

bool TestConnection::closedByPeer(std::chrono::milliseconds timeout) {
  pollfd p{impl_->socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  beast::error_code ec;
  size_t n = impl_->socket.read_some(asio::buffer(&c, 1), ec);
  return n == 0 && ec;
}

TestReply httpRequest(uint16_t port, const TestRequest& request) {
  TestConnection connection(port);
  return connection.send(request);
}

TestReply httpGet(uint16_t port, const std::string& target) {
  TestRequest request;
  request.target = target;
  return httpRequest(port, request);
}

std::string rawExchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A server may answer and close before it has read all (a head too large):
  // what it said is still to be read.
  beast::error_code writeError;
  asio::write(socket, asio::buffer(bytes), writeError);
  std::string out;
  readUntil(socket, out, std::nullopt, timeout);
  return out;
}

}  // namespace zavivede::testing
