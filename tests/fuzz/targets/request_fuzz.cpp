// Raw bytes from a page, read by the real frame: request heads, bodies of
// every framing, chunk lines, trailers, pipelined requests, and the router.
// A server of the frame runs on loopback for the whole run; each input is
// written on a fresh connection and read back until the server closes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "base/file_descriptor.h"
#include "fuzz_target.h"
#include "http/server/http_server.h"
#include "http/server/reply.h"

namespace {

using namespace zavivede;

struct Frame {
  std::unique_ptr<http::HttpServer> server;
  uint16_t port = 0;

  Frame() {
    http::Router router;
    router.setPreflight([](http::ReplyWriter& w, http::Request&, const http::Params&) -> http::Outcome {
      setCorsHeaders(w);
      w.writeHeader(204);
      return {};
    });
    router.add("GET", "/ping", [](http::ReplyWriter& w, http::Request&, const http::Params&) { writePicture(w); },
               false);
    router.add("POST", "/echo", [](http::ReplyWriter& w, http::Request& r, const http::Params&) {
      writeText(w, 200, r.readBody(1 << 20).value_or("(too large)"));
    });
    router.add("GET", "/items/:id", [](http::ReplyWriter& w, http::Request&, const http::Params& p) {
      writeResponse(w, 200, http::Response{1, std::string(p.get("id")), std::string(p.raw("id")), ""});
    });
    router.add("PUT", "/stream/:n", [](http::ReplyWriter& w, http::Request& r, const http::Params&) {
      char buffer[100];
      size_t total = 0;
      while (size_t n = r.body->read(buffer, sizeof buffer).value_or(0)) total += n;
      (void)w.write(std::string(total % 70000, 'x'));
    });
    router.add("DELETE", "/abort", [](http::ReplyWriter& w, http::Request&, const http::Params&) -> http::Outcome {
      (void)w.write("partial");
      return http::abandon("abandoned on purpose");
    });
    server = std::make_unique<http::HttpServer>(std::make_shared<const http::Router>(std::move(router)), 8);
    port = *server->listen("0");
    runner = std::thread([this] { server->run(); });
  }

  // The server goes before the process does, never under its running loop.
  ~Frame() {
    server->stop();
    runner.join();
  }

  std::thread runner;
};

void exchange(uint16_t port, const uint8_t* data, size_t size) {
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int fd = socket.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
}

}  // namespace

ZV_FUZZ_TARGET(request) {
  static Frame frame;
  exchange(frame.port, data, size);
}
