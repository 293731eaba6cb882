// A gate that decides later (the user is asked) holds its request while the
// decision is out: nothing of the body is read and no worker is taken, yet the
// connection stays and gets the answer the decision leads to; a page that
// leaves meanwhile ends the wait.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "http/server/http_server.h"
#include "http/server/reply.h"
#include "kit/test_http.h"

using namespace zavivede;
using namespace zavivede::testing;
using namespace std::chrono_literals;

namespace {

// A decision the test takes, on a thread of its own, after the gate returned.
class TestDecision final : public http::GateWait {
 public:
  void start(std::function<void()> settled) override {
    std::lock_guard guard(lock_);
    settled_ = std::move(settled);
    changed_.notify_all();
  }
  void cancel() override {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    changed_.notify_all();
  }
  bool finish(http::ReplyWriter& w, http::Request&) override {
    if (yes_) return true;
    writeText(w, 403, "refused later");
    return false;
  }

  bool waitStarted() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 10s, [this] { return settled_ != nullptr; });
  }
  bool waitCancelled() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 10s, [this] { return cancelled_; });
  }
  // From another thread, as a desktop's answer comes.
  void decide(bool yes) {
    std::function<void()> settled;
    {
      std::lock_guard guard(lock_);
      yes_ = yes;
      settled = std::exchange(settled_, [] {});
    }
    std::thread([settled] { settled(); }).join();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::function<void()> settled_;
  bool cancelled_ = false;
  bool yes_ = false;
};

class GateWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Router router;
    http::Router::Options asked{.mayBlock = true, .body = 100};
    asked.gate = [this](http::ReplyWriter&, http::Request&) {
      auto decision = std::make_shared<TestDecision>();
      {
        std::lock_guard guard(lock);
        decisions.push_back(decision);
        changed.notify_all();
      }
      return http::GateAnswer(std::shared_ptr<http::GateWait>(decision));
    };
    router.add("POST", "/asked", [](http::ReplyWriter& w, http::Request& r, const http::Params&) {
      auto body = r.readBody(100);
      writeText(w, 200, body ? "served " + *body : body.error().message);
    }, asked);
    router.add("GET", "/work", [](http::ReplyWriter& w, http::Request&, const http::Params&) { writeText(w, 200, "work"); });
    server = std::make_unique<http::HttpServer>(std::make_shared<const http::Router>(std::move(router)), 1);
    port = *server->listen("0");
    runner = std::thread([this] { server->run(); });
  }

  void TearDown() override {
    server->stop();
    runner.join();
  }

  // The n-th decision asked for (1: the first), once its wait has started.
  std::shared_ptr<TestDecision> decision(size_t n) {
    std::unique_lock guard(lock);
    if (!changed.wait_for(guard, 10s, [&] { return decisions.size() >= n; })) return nullptr;
    auto made = decisions[n - 1];
    guard.unlock();
    return made->waitStarted() ? made : nullptr;
  }

  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::shared_ptr<TestDecision>> decisions;
  std::unique_ptr<http::HttpServer> server;
  std::thread runner;
  uint16_t port = 0;
};

TEST_F(GateWaits, TheRequestWaitsOnItsConnectionForTheDecisionAndGetsItsAnswer) {
  struct Case {
    bool yes;
    std::string answer;
  } cases[] = {{true, "HTTP/1.1 200 OK"}, {false, "HTTP/1.1 403 Forbidden"}};
  size_t asked = 0;
  for (const Case& c : cases) {
    TestConnection page(port);
    page.sendRaw("POST /asked HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
    auto waiting = decision(++asked);
    ASSERT_TRUE(waiting);
    // The wait holds no worker: the only one serves another request meanwhile.
    EXPECT_EQ(httpGet(port, "/work").body, "work\n");

    waiting->decide(c.yes);
    std::string answer = page.readRaw(c.yes ? "served ok\n" : "refused later\n");
    EXPECT_EQ(statusLine(answer), c.answer) << answer;
    EXPECT_TRUE(answer.ends_with(c.yes ? "\r\n\r\nserved ok\n" : "\r\n\r\nrefused later\n")) << answer;
  }
}

TEST_F(GateWaits, APageThatLeavesEndsTheWait) {
  auto page = std::make_unique<TestConnection>(port);
  page->sendRaw("POST /asked HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  auto waiting = decision(1);
  ASSERT_TRUE(waiting);
  page.reset();
  EXPECT_TRUE(waiting->waitCancelled());
  // A decision that comes after is nobody's.
  waiting->decide(true);
  EXPECT_EQ(httpGet(port, "/work").body, "work\n");
}

}  // namespace
