// A handler on a worker learns when its caller has left: the connection
// closed, half-closed or broke. The next request of a caller who pipelines
// is no sign of leaving.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "http/server/http_server.h"
#include "http/server/reply.h"
#include "http/request_scope.h"
#include "kit/test_http.h"

using namespace zavivede;
using namespace zavivede::testing;
using namespace std::chrono_literals;

namespace {

// One case at a time: the handler says it runs, waits for the test's word,
// then reports what it sees of its caller. A caller expected gone is watched
// for until it is (the guard only keeps a broken build from hanging).
struct Probe {
  std::promise<void> entered;
  std::promise<void> go;
  std::promise<bool> seen;
  bool expectGone = false;
};

class CallerGoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.add("GET", "/wait", [this](http::ReplyWriter& w, http::Request& r, const http::Params&) {
      Probe& p = *probe;
      p.entered.set_value();
      p.go.get_future().wait();
      // Asked again and again, as work that waits on something else does.
      bool gone = r.scope().callerGone();
      for (auto guardEnd = std::chrono::steady_clock::now() + 30s;
           p.expectGone && !gone && std::chrono::steady_clock::now() < guardEnd;) {
        std::this_thread::sleep_for(5ms);
        gone = r.scope().callerGone();
      }
      p.seen.set_value(gone);
      writeText(w, 200, "waited");
    });
    router.add("GET", "/next", [](http::ReplyWriter& w, http::Request&, const http::Params&) { writeText(w, 200, "next"); },
               false);
    server = std::make_unique<http::HttpServer>(std::make_shared<const http::Router>(std::move(router)));
    port = *server->listen("0");
    runner = std::thread([this] { server->run(); });
  }

  void TearDown() override {
    server->stop();
    runner.join();
  }

  http::Router router;
  std::unique_ptr<Probe> probe;
  std::unique_ptr<http::HttpServer> server;
  std::thread runner;
  uint16_t port = 0;
};

TEST_F(CallerGoneTest, AHandlerSeesItsCallerLeaveAndNothingElse) {
  struct Case {
    std::string name;
    std::function<void(TestConnection&)> caller;
    bool gone;
  } cases[] = {
      {"still there", [](TestConnection&) {}, false},
      {"pipelines its next request",
       [](TestConnection& c) { c.sendRaw("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); }, false},
      {"closes", [](TestConnection& c) { c.close(); }, true},
      {"shuts its sending side", [](TestConnection& c) { ::shutdown(c.nativeHandle(), SHUT_WR); }, true},
      {"resets",
       [](TestConnection& c) {
         linger abrupt{1, 0};
         ::setsockopt(c.nativeHandle(), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
         c.close();
       },
       true},
      {"pipelines, then closes",
       [](TestConnection& c) {
         c.sendRaw("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
         c.close();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe = std::make_unique<Probe>();
    probe->expectGone = c.gone;
    TestConnection caller(port);
    caller.sendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    probe->entered.get_future().wait();
    c.caller(caller);
    probe->go.set_value();
    EXPECT_EQ(probe->seen.get_future().get(), c.gone);
    if (!c.gone) {
      // The caller who stayed gets its answers, the pipelined one too.
      ::shutdown(caller.nativeHandle(), SHUT_WR);
      std::string answers = caller.readRaw();
      EXPECT_NE(answers.find("\r\n\r\nwaited\n"), std::string::npos) << answers;
      if (c.name.starts_with("pipelines")) {
        EXPECT_NE(answers.find("\r\n\r\nnext\n"), std::string::npos) << answers;
      }
    }
  }
  // The server goes on.
  EXPECT_EQ(httpGet(port, "/next").body, "next\n");
}

}  // namespace
