// How a connection ends when its request is not all read, or never comes
// whole: the client reads its answer, and what the request held comes back.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>

#include "http/server/http_server.h"
#include "http/server/reply.h"
#include "support/test_http.h"

using namespace zavivede;
using namespace zavivede::testing;
using namespace std::chrono_literals;

// Named, as the tests of this program are built as one unit.
namespace closing {

constexpr uint64_t kBound = 100000;
// The most a connection's read buffer holds.
constexpr uint64_t kReadBuffer = 64 * 1024;
// Short, so that a stalled request ends within the test.
constexpr std::chrono::milliseconds kStall{300};

class Closes : public ::testing::Test {
 protected:
  void start(uint64_t heldBodies = http::HttpServer::kHeldBodies) {
    router.add("POST", "/held", [](http::ReplyWriter& w, http::Request& r, const http::Params&) {
      auto body = r.readBody(kBound);
      writeText(w, body ? 200 : 413, body ? "held " + std::to_string(body->size()) : body.error().message);
    }, http::Router::Options{.mayBlock = true, .body = kBound});
    // Streams its body on its worker, up to the same bound.
    router.add("POST", "/streamed", [](http::ReplyWriter& w, http::Request& r, const http::Params&) {
      auto body = r.readBody(kBound);
      writeText(w, body ? 200 : 413, body ? "streamed " + std::to_string(body->size()) : body.error().message);
    });
    router.add("GET", "/work", [](http::ReplyWriter& w, http::Request&, const http::Params&) { writeText(w, 200, "work"); });
    server = std::make_unique<http::HttpServer>(std::make_shared<const http::Router>(std::move(router)),
                                                http::HttpServer::kMaxWorkers, heldBodies, kStall);
    port = *server->listen("0");
    runner = std::thread([this] { server->run(); });
  }

  void TearDown() override {
    if (server) server->stop();
    if (runner.joinable()) runner.join();
  }

  http::Router router;
  std::unique_ptr<http::HttpServer> server;
  std::thread runner;
  uint16_t port = 0;
};

std::string heldRequest(uint64_t size, bool close = true) {
  return "POST /held HTTP/1.1\r\nHost: x\r\n" + std::string(close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'x');
}

// Writes all of `bytes` as a client does that sends its whole body before it
// reads; false when the server reset the connection under it.
bool writeAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

TEST_F(Closes, AClientStillWritingABodyOverItsBoundReadsTheAnswer) {
  start();
  // Well over the bound and past what the handler's side skips to keep a
  // connection, well within what the closing side reads and drops.
  const std::string over(600 * 1024, 'o');
  const std::string tooLarge = "request body larger than " + std::to_string(kBound) + " bytes";
  struct Case {
    std::string name;
    std::string head;
    std::string body;
  } cases[] = {
      {"held, announced over", "POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 614400\r\n\r\n", over},
      {"held, chunked over", "POST /held HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n96000\r\n", over},
      {"held, one byte over", "POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 100001\r\n\r\n",
       std::string(kBound + 1, 'b')},
      {"streamed, announced over", "POST /streamed HTTP/1.1\r\nHost: x\r\nContent-Length: 614400\r\n\r\n", over},
  };
  for (const auto& c : cases) {
    TestConnection client(port);
    std::atomic<bool> written = false;
    std::thread writer([&] { written = writeAll(client.nativeHandle(), c.head + c.body); });
    std::string answer = client.readRaw();
    writer.join();
    EXPECT_TRUE(written) << c.name << ": the body's writes failed";
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 413 Payload Too Large") << c.name;
    EXPECT_NE(answer.find(tooLarge), std::string::npos) << c.name << ": " << answer;
  }
}

TEST_F(Closes, AStalledHeadOrBodyIsAnswered408AndGivesItsShareBack) {
  // Room for one large body at a time, buffer and all.
  start(kReadBuffer + kBound + 1000);
  // Kept for its next request, a connection that sends nothing is not cut.
  TestConnection idle(port);
  struct Case {
    std::string name;
    std::string partial;
  } cases[] = {
      {"head", "POST /held HTTP/1.1\r\nHost: x\r\nContent-Len"},
      {"body", "POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBound) + "\r\n\r\n" +
                   std::string(kBound / 2, 's')},
  };
  for (const auto& c : cases) {
    TestConnection stalled(port);
    stalled.sendRaw(c.partial);
    std::string answer = stalled.readRaw();
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 408 Request Timeout") << c.name;
    EXPECT_TRUE(stalled.closedByPeer()) << c.name;
    // The whole budget is free again.
    std::string legit = rawExchange(port, heldRequest(kBound), 10s);
    EXPECT_NE(legit.find("\r\n\r\nheld 100000"), std::string::npos) << c.name << ": " << legit.substr(0, 200);
  }
  idle.sendRaw("GET /work HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(idle.readRaw().find("\r\n\r\nwork\n"), std::string::npos);
}

TEST_F(Closes, AnIdleConnectionHoldsNoReadBuffer) {
  // A body's read buffer and the body itself, for one connection at a time.
  start(kReadBuffer + kBound + 1000);
  std::vector<std::unique_ptr<TestConnection>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<TestConnection>(port));
    kept.back()->sendRaw(heldRequest(kBound, false));
    std::string answer = kept.back()->readRaw("held 100000\n");
    EXPECT_NE(answer.find("\r\n\r\nheld 100000\n"), std::string::npos) << i << ": " << answer.substr(0, 200);
  }
}

}  // namespace closing
