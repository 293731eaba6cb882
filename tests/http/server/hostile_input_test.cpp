// What a hostile page or a broken client can send: none of it may end the
// server, hold memory without bound or smuggle a second request.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <latch>
#include <thread>

#include "http/server/http_server.h"
#include "http/server/reply.h"
#include "kit/test_http.h"

using namespace zavivede;
using namespace zavivede::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

class HostileInput : public ::testing::Test {
 protected:
  void start(size_t maxWorkers = http::HttpServer::kMaxWorkers) {
    router.add("GET", "/ping", [](http::ReplyWriter& w, http::Request&, const http::Params&) { writeText(w, 200, "pong"); },
               false);
    router.add("POST", "/echo", [&](http::ReplyWriter& w, http::Request& r, const http::Params&) {
      ++echoes;
      writeText(w, 200, "echo " + r.readBody(1 << 20).value_or("(too large)"));
    });
    router.add("GET", "/secret", [&](http::ReplyWriter& w, http::Request&, const http::Params&) {
      ++secrets;
      writeText(w, 200, "secret");
    });
    server = std::make_unique<http::HttpServer>(std::make_shared<const http::Router>(std::move(router)), maxWorkers);
    port = *server->listen("0");
    runner = std::thread([this] { server->run(); });
  }

  void TearDown() override {
    if (server) server->stop();
    if (runner.joinable()) runner.join();
  }

  void expectStillServing() { EXPECT_EQ(httpGet(port, "/ping").body, "pong\n"); }

  http::Router router;
  std::atomic<int> echoes = 0;
  std::atomic<int> secrets = 0;
  std::unique_ptr<http::HttpServer> server;
  std::thread runner;
  uint16_t port = 0;
};

TEST_F(HostileInput, OverlongHeaderFieldsAnswer431AndNeverEndTheServer) {
  start();
  // Around the largest field the header store takes, as value and as name.
  struct Case {
    size_t size;
    std::string status;
  } cases[] = {{65000, "HTTP/1.1 200 OK"},
               {65533, "HTTP/1.1 431 Request Header Fields Too Large"},
               {65534, "HTTP/1.1 431 Request Header Fields Too Large"},
               {65535, "HTTP/1.1 431 Request Header Fields Too Large"},
               {65536, "HTTP/1.1 431 Request Header Fields Too Large"},
               {70000, "HTTP/1.1 431 Request Header Fields Too Large"}};
  for (const auto& c : cases) {
    std::string value(c.size, 'h');
    for (const std::string& field : {"Host: " + value, "Authorization: " + value, value + ": x"}) {
      std::string answer = rawExchange(port, "GET /ping HTTP/1.1\r\nConnection: close\r\n" + field + "\r\n\r\n", 5s);
      EXPECT_EQ(statusLine(answer), c.status) << c.size;
    }
  }
  expectStillServing();
}

TEST_F(HostileInput, OverlongChunkLinesAndTrailersAnswer400) {
  start();
  std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"chunk extension", "5;" + std::string(70000, 'e') + "\r\nhello\r\n0\r\n\r\n"},
      {"extension of the last chunk", "0;" + std::string(70000, 'e') + "\r\n\r\n"},
      {"one long trailer", "5\r\nhello\r\n0\r\nX-Trailer: " + std::string(65534, 't') + "\r\n\r\n"},
      {"long trailer name", "5\r\nhello\r\n0\r\n" + std::string(70000, 't') + ": v\r\n\r\n"},
      {"many trailers", "5\r\nhello\r\n0\r\n" + [] {
         std::string lines;
         for (int i = 0; i < 20000; ++i) lines += "T: v\r\n";
         return lines;
       }() + "\r\n"},
  };
  for (const auto& c : cases) {
    std::string answer = rawExchange(port, head + c.body, 5s);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 400 Bad Request") << c.name;
  }
  // Within the limits, extensions and trailers are simply passed over.
  std::string closing = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string answer = rawExchange(port, closing + "5;a=b\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", 5s);
  EXPECT_NE(answer.find("\r\n\r\necho hello\n"), std::string::npos) << answer;
  expectStillServing();
}

// Sends an endless stream until the server stops reading; returns how much
// went out.
uint64_t sendUntilRefused(uint16_t port, const std::string& head, char filler) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(head), ec);
  uint64_t sent = head.size();
  std::string block(1 << 20, filler);
  while (!ec && sent < (uint64_t{1} << 30)) sent += asio::write(socket, asio::buffer(block), ec);
  return sent;
}

TEST_F(HostileInput, AnEndlessChunkLineOrTrailerIsCutOffEarly) {
  start();
  std::string chunked = "GET /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Socket buffers hold a few MiB; a server that kept reading would take the
  // whole GiB.
  EXPECT_LT(sendUntilRefused(port, chunked + "5;", 'e'), 64u << 20) << "chunk extension";
  EXPECT_LT(sendUntilRefused(port, chunked + "0\r\nX: ", 't'), 64u << 20) << "trailer";
  EXPECT_LT(sendUntilRefused(port, "GET /ping HTTP/1.1\r\nX: ", 'h'), 64u << 20) << "header";
  expectStillServing();
}

TEST_F(HostileInput, TransferCodingsThatDoNotEndInChunkedAreRefused) {
  start();
  for (std::string codings : {"xchunked", "chunked, identity", "gzip", "chunked,gzip", "identity", ""}) {
    // Were the body taken for the next request, /secret would run.
    std::string raw = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + codings +
                      "\r\n\r\nGET /secret HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string answer = rawExchange(port, raw, 5s);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 400 Bad Request") << codings;
    EXPECT_EQ(answer.find("secret"), std::string::npos) << codings;
  }
  EXPECT_EQ(secrets, 0);
  EXPECT_EQ(echoes, 0);

  // Chunked alone, in any letter case, is a body.
  std::string answer = rawExchange(
      port, "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
      2s);
  EXPECT_NE(answer.find("\r\n\r\necho hi\n"), std::string::npos) << answer;
}

TEST_F(HostileInput, CodingsUnderTheChunksAreNotImplementedAndNeverReadAsPlainChunks) {
  start();
  struct Case {
    std::string fields;
    std::string status;
  } cases[] = {
      {"Transfer-Encoding: gzip, chunked", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: deflate;q=1 , Chunked", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", "HTTP/1.1 501 Not Implemented"},
      // Chunked twice is no body at all.
      {"Transfer-Encoding: chunked, chunked", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    std::string raw = "POST /echo HTTP/1.1\r\nHost: x\r\n" + c.fields +
                      "\r\n\r\n2\r\nhi\r\n0\r\n\r\nGET /secret HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string answer = rawExchange(port, raw, 5s);
    EXPECT_EQ(statusLine(answer), c.status) << c.fields;
    EXPECT_EQ(answer.find("secret"), std::string::npos) << c.fields;
  }
  EXPECT_EQ(echoes, 0);
  EXPECT_EQ(secrets, 0);
  expectStillServing();
}

TEST_F(HostileInput, TwoOriginFieldsAreABadRequest) {
  start();
  for (std::string target : {"/ping", "/secret", "/echo"}) {
    std::string answer = rawExchange(port,
                                     "GET " + target + " HTTP/1.1\r\nHost: x\r\nOrigin: https://a.example\r\n"
                                     "Origin: https://b.example\r\n\r\n",
                                     5s);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 400 Bad Request") << target;
  }
  EXPECT_EQ(secrets, 0);
  // One is as before.
  std::string answer = rawExchange(
      port, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\nOrigin: https://a.example\r\n\r\n", 5s);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
}

TEST_F(HostileInput, ATransferEncodingOnHttp10ClosesAfterTheReply) {
  start();
  std::string answer = rawExchange(port,
                                   "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "2\r\nhi\r\n0\r\n\r\nGET /secret HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                                   5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_EQ(secrets, 0);
}

TEST_F(HostileInput, StalledRequestsTakeBoundedWorkersAndThePingStillAnswers) {
  constexpr size_t kWorkers = 4;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered = 0;
  router.add("GET", "/stall", [&, released](http::ReplyWriter& w, http::Request&, const http::Params&) {
    ++entered;
    released.wait();
    writeText(w, 200, "done");
  });
  start(kWorkers);

  constexpr int kStalled = 40;
  std::vector<std::future<std::string>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::async(std::launch::async, [this] { return httpGet(port, "/stall").body; }));
  }
  // Requests past the bound wait their turn; the routes that never wait do not.
  for (int i = 0; i < 20; ++i) expectStillServing();
  EXPECT_LE(server->workerThreads(), kWorkers);
  EXPECT_LE(entered.load(), static_cast<int>(kWorkers));

  release.set_value();
  for (auto& reply : stalled) EXPECT_EQ(reply.get(), "done\n");
  EXPECT_EQ(entered, kStalled);
  EXPECT_LE(server->workerThreads(), kWorkers);
}

}  // namespace
