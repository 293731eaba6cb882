// How a connection ends when its request is not all read, or never comes
// whole: the client reads its answer, and what the request held comes back.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "http/server/http_server.h"
#include "http/server/reply.h"
#include "kit/test_http.h"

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
  void start(uint64_t heldBodies = http::HttpServer::kHeldBodies, size_t workers = http::HttpServer::kMaxWorkers) {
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
    // A reply as long as the page reads, as a relayed answer is.
    router.add("GET", "/endless", [this](http::ReplyWriter& w, http::Request&, const http::Params&) -> http::Outcome {
      const std::string part(64 * 1024, 'e');
      for (;;) {
        if (auto sent = w.write(part); !sent) {
          ended(sent.error());
          return http::abandon(sent.error().message);
        }
      }
    }, http::Router::Options{});
    // Passes its body on as it comes, as the checkout does, and gives the
    // request up when the body breaks off.
    router.add("POST", "/passed-on", [this](http::ReplyWriter& w, http::Request& r, const http::Params&) -> http::Outcome {
      char part[4096];
      uint64_t total = 0;
      for (;;) {
        auto got = r.body->read(part, sizeof part);
        if (!got) {
          ended(got.error());
          return http::abandon(got.error().message);
        }
        if (*got == 0) break;
        total += *got;
      }
      writeText(w, 200, "passed on " + std::to_string(total));
      return {};
    }, http::Router::Options{});
    server = std::make_unique<http::HttpServer>(std::make_shared<const http::Router>(std::move(router)), workers,
                                                heldBodies, kStall);
    port = *server->listen("0");
    runner = std::thread([this] { server->run(); });
  }

  void TearDown() override {
    if (server) server->stop();
    if (runner.joinable()) runner.join();
  }

  // What ended a handler of /endless or /passed-on, once it ended.
  void ended(const Error& why) {
    std::lock_guard lock(endLock);
    if (!endSet) {
      endKind = why.kind;
      endReason.set_value(why.message);
    }
    endSet = true;
  }
  ErrorKind endedKind() {
    std::lock_guard lock(endLock);
    return endKind;
  }
  std::string waitEnded() {
    auto ended = endReason.get_future();
    return ended.wait_for(60s) == std::future_status::ready ? ended.get() : "(still running)";
  }

  std::mutex endLock;
  bool endSet = false;
  ErrorKind endKind = ErrorKind::other;
  std::promise<std::string> endReason;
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
      // More than the closing side drops of a body of unknown length: one
      // of announced length is dropped to its end, as a browser sends all of
      // it before it reads.
      {"held, announced 5 MiB", "POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 5242880\r\n\r\n",
       std::string(5 << 20, 'm')},
      {"streamed, announced 5 MiB", "POST /streamed HTTP/1.1\r\nHost: x\r\nContent-Length: 5242880\r\n\r\n",
       std::string(5 << 20, 'm')},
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

TEST_F(Closes, WhatTheClosingSideDropsOfAnAnnouncedBodyIsBounded) {
  start();
  // A client that announces far more than any route takes and keeps
  // sending: the connection ends once the closing side has dropped its
  // bound, whatever was announced.
  TestConnection client(port);
  const std::string head = "POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(std::numeric_limits<int64_t>::max()) + "\r\n\r\n";
  ASSERT_TRUE(writeAll(client.nativeHandle(), head));
  const std::string part(1 << 20, 'z');
  uint64_t sent = 0;
  constexpr uint64_t kFarPastTheBound = 512ull << 20;
  while (sent < kFarPastTheBound && writeAll(client.nativeHandle(), part)) sent += part.size();
  // At most the 64 MiB dropped, and what the two sockets' buffers hold.
  EXPECT_LT(sent, 128ull << 20);
}

TEST_F(Closes, APageThatStopsReadingOrSendingFreesItsWorker) {
  struct Case {
    std::string name;
    std::string partial;
    std::string reason;
    std::string answer;  // the status line the client gets
  } cases[] = {
      // What went out of the reply is still there to read, cut short.
      {"stops reading a long reply", "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n",
       "writing reply: the caller read nothing for 300 ms", "HTTP/1.1 200 OK"},
      {"stops sending a body passed on", "POST /passed-on HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                                            std::string(5000, 'p'),
       "reading request body: nothing came for 300 ms", "HTTP/1.1 408 Request Timeout"},
      {"stops sending a chunked body passed on",
       "POST /passed-on HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n40\r\nab",
       "reading request body: nothing came for 300 ms", "HTTP/1.1 408 Request Timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One worker: the request that comes next gets it only once the stalled
    // one let it go.
    router = http::Router();
    endSet = false;
    endReason = std::promise<std::string>();
    start(http::HttpServer::kHeldBodies, 1);
    ::testing::internal::CaptureStderr();
    TestConnection stalled(port);
    stalled.sendRaw(c.partial);
    EXPECT_EQ(waitEnded(), c.reason);
    // A page that stalls is the transport's failure, whichever way it went.
    EXPECT_EQ(errorKindName(endedKind()), "transport");
    std::string legit = rawExchange(port, "GET /work HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30s);
    EXPECT_NE(legit.find("\r\n\r\nwork\n"), std::string::npos) << legit;
    std::string answer = stalled.readRaw();
    EXPECT_EQ(statusLine(answer), c.answer);
    EXPECT_FALSE(answer.ends_with("\r\n0\r\n\r\n"));
    EXPECT_TRUE(stalled.closedByPeer());
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = "abandoned: " + c.reason;
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
    TearDown();
    server.reset();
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
