// Bodies that a route takes whole are read by the connection's own thread
// before a worker is taken, and a route's gate answers before any of the body
// is read: a slow or stalled body never holds a worker.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "http/server/held_body.h"
#include "http/server/http_server.h"
#include "http/server/reply.h"
#include "kit/test_http.h"

using namespace zavivede;
using namespace zavivede::testing;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kBound = 1000;

class HeldBodies : public ::testing::Test {
 protected:
  void start(size_t workers = 2, uint64_t heldBodies = http::HttpServer::kHeldBodies) {
    http::Router::Options held{.mayBlock = true, .body = kBound};
    held.gate = [this](http::ReplyWriter& w, http::Request& r) {
      ++gated;
      if (!r.headers.get("X-Refuse")) return true;
      writeText(w, 403, "refused");
      return false;
    };
    router.add("POST", "/held", [this](http::ReplyWriter& w, http::Request& r, const http::Params&) {
      ++handled;
      auto body = r.readBody(kBound);
      writeText(w, body ? 200 : 400, body ? "held " + *body : body.error().message);
    }, held);
    router.add("GET", "/work", [](http::ReplyWriter& w, http::Request&, const http::Params&) { writeText(w, 200, "work"); });
    router.add("GET", "/stall", [this](http::ReplyWriter& w, http::Request&, const http::Params&) {
      stalling.count_down();
      released.wait();
      writeText(w, 200, "stalled");
    });
    server = std::make_unique<http::HttpServer>(std::make_shared<const http::Router>(std::move(router)), workers,
                                                heldBodies);
    port = *server->listen("0");
    runner = std::thread([this] { server->run(); });
  }

  void releaseStalls() {
    std::call_once(releasedOnce, [this] { release.set_value(); });
  }

  void TearDown() override {
    releaseStalls();
    if (server) server->stop();
    if (runner.joinable()) runner.join();
  }

  // A worker route answers: some worker is free.
  void expectAWorkerFree() {
    TestConnection work(port);
    work.sendRaw("GET /work HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(work.readRaw().find("\r\n\r\nwork\n"), std::string::npos);
  }

  http::Router router;
  std::promise<void> release;
  std::once_flag releasedOnce;
  std::shared_future<void> released = release.get_future().share();
  std::latch stalling{1};
  std::atomic<int> gated = 0;
  std::atomic<int> handled = 0;
  std::unique_ptr<http::HttpServer> server;
  std::thread runner;
  uint16_t port = 0;
};

TEST_F(HeldBodies, StalledBodiesNeverHoldAWorker) {
  start(2);
  std::vector<std::unique_ptr<TestConnection>> stalled;
  for (int i = 0; i < 50; ++i) {
    stalled.push_back(std::make_unique<TestConnection>(port));
    // The continue says the server has begun to read this body.
    stalled.back()->sendRaw("POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  }
  for (auto& connection : stalled) ASSERT_EQ(connection->readRaw("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  for (int i = 0; i < 5; ++i) expectAWorkerFree();
  EXPECT_EQ(handled, 0);
  EXPECT_LE(server->workerThreads(), 2u);

  // A body that comes whole, however slowly, is then served.
  stalled[7]->sendRaw("01234");
  stalled[7]->sendRaw("56789");
  EXPECT_NE(stalled[7]->readRaw("held 0123456789\n").find("\r\n\r\nheld 0123456789\n"), std::string::npos);
  EXPECT_EQ(handled, 1);
}

TEST_F(HeldBodies, ABodyBeyondItsBoundReachesTheHandlerAsTooLargeAndEndsTheConnection) {
  start();
  const std::string tooLarge = "request body larger than " + std::to_string(kBound) + " bytes\n";
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
    bool closes;
  } cases[] = {
      {"at the bound", "Content-Length: 1000\r\n\r\n" + std::string(1000, 'a'), "held " + std::string(1000, 'a') + "\n",
       false},
      // Nothing of it is read: the head alone answers.
      {"announced beyond", "Content-Length: 1001\r\n\r\n", tooLarge, true},
      {"chunked beyond", "Transfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'b'), tooLarge, true},
      {"chunked at the bound", "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'c') + "\r\n0\r\n\r\n",
       "held " + std::string(1000, 'c') + "\n", false},
  };
  for (const auto& c : cases) {
    TestConnection connection(port);
    connection.sendRaw("POST /held HTTP/1.1\r\nHost: x\r\n" + c.request);
    std::string answer = connection.readRaw("\r\n\r\n" + c.answer);
    EXPECT_NE(answer.find("\r\n\r\n" + c.answer), std::string::npos) << c.name << ": " << answer.substr(0, 200);
    EXPECT_EQ(answer.find("Connection: close\r\n") != std::string::npos, c.closes) << c.name;
  }
}

TEST_F(HeldBodies, ABrokenBodyIsRefusedBeforeTheHandlerRuns) {
  start();
  std::string answer = rawExchange(port, "POST /held HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 5s);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 400 Bad Request");
  // Cut off: nobody to answer.
  {
    TestConnection gone(port);
    gone.sendRaw("POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234");
  }
  expectAWorkerFree();
  EXPECT_EQ(handled, 0);
}

TEST_F(HeldBodies, TheGateAnswersBeforeAnyOfTheBodyWithoutAWorker) {
  // The only worker is held: a request that needed one would wait.
  start(1);
  TestConnection blocker(port);
  blocker.sendRaw("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");
  stalling.wait();

  TestConnection refused(port);
  refused.sendRaw("POST /held HTTP/1.1\r\nHost: x\r\nX-Refuse: yes\r\nContent-Length: 10\r\n\r\n");
  std::string answer = refused.readRaw();
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nrefused\n")) << answer;
  EXPECT_EQ(handled, 0);

  // Admitted, the same request goes on to its handler once a worker is free.
  TestConnection admitted(port);
  admitted.sendRaw("POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  releaseStalls();
  EXPECT_NE(blocker.readRaw("stalled\n").find("stalled\n"), std::string::npos);
  EXPECT_NE(admitted.readRaw("held ok\n").find("\r\n\r\nheld ok\n"), std::string::npos);
  EXPECT_EQ(gated, 2);
}

TEST_F(HeldBodies, PastTheBudgetOfAllHeldBodiesTheAnswerIs503) {
  start(2, 64);
  // Ten bytes fit the budget; a body that needs a first room of 4 KiB does not.
  std::string small = rawExchange(port, "POST /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789", 5s);
  EXPECT_NE(small.find("\r\n\r\nheld 0123456789\n"), std::string::npos) << small;
  std::string large = rawExchange(port, "POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n" + std::string(900, 'x'), 5s);
  EXPECT_EQ(statusLine(large), "HTTP/1.1 503 Service Unavailable");
  // What a finished request held is given back.
  small = rawExchange(port, "POST /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789", 5s);
  EXPECT_NE(small.find("\r\n\r\nheld 0123456789\n"), std::string::npos) << small;
}

TEST(HeldBody, TakesFromTheBudgetAsItGrowsAndGivesItAllBack) {
  auto budget = std::make_shared<http::BodyBudget>(100000);
  http::HeldBody body(budget);
  body.start(50000, std::nullopt);
  size_t rooms = 0;
  // Grown with what arrives: the first rooms are small.
  for (uint64_t held = 0; held <= 50000;) {
    auto room = body.room(64 * 1024);
    ASSERT_TRUE(room);
    if (room->empty()) break;
    if (rooms++ == 0) {
      EXPECT_EQ(room->size(), 4096u);
    }
    std::fill(room->begin(), room->end(), 'x');
    body.filled(room->size());
    held += room->size();
  }
  EXPECT_TRUE(body.cut());
  // The whole budget less what the body took: another 60000 do not fit.
  EXPECT_FALSE(budget->take(60000));
  char buffer[100000];
  auto read = body.read(buffer, sizeof buffer);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 50001u);
  auto end = body.read(buffer, sizeof buffer);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "request body larger than 50000 bytes");
  EXPECT_FALSE(body.takeWhole());
  body.clear();
  EXPECT_TRUE(budget->take(100000));
}

TEST(HeldBody, AWholeBodyIsHandedOverWithoutACopy) {
  auto budget = std::make_shared<http::BodyBudget>(1 << 20);
  http::HeldBody body(budget);
  body.start(100, 5);
  auto room = body.room(64 * 1024);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->size(), 5u);
  std::copy_n("hello", 5, room->begin());
  body.filled(5);
  EXPECT_TRUE(body.room(64 * 1024)->empty());
  EXPECT_FALSE(body.cut());
  EXPECT_EQ(body.takeWhole(), "hello");

  body.start(100, 101);
  EXPECT_TRUE(body.cut());
  EXPECT_TRUE(body.room(64 * 1024)->empty());
}

}  // namespace
