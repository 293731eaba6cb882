// A handler on a worker learns when its caller has left: the connection
// closed, half-closed or broke. The next request of a caller who pipelines
// is no sign of leaving.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/file_descriptor.h"
#include "http/http_server.h"
#include "http/reply.h"
#include "support/test_http.h"

using namespace zavivede;
using namespace zavivede::testing;
using namespace std::chrono_literals;

namespace {

FileDescriptor connectTo(uint16_t port) {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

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
      bool gone = r.callerGone();
      for (auto guardEnd = std::chrono::steady_clock::now() + 30s;
           p.expectGone && !gone && std::chrono::steady_clock::now() < guardEnd;) {
        std::this_thread::sleep_for(5ms);
        gone = r.callerGone();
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
    std::function<void(FileDescriptor&)> caller;
    bool gone;
  } cases[] = {
      {"still there", [](FileDescriptor&) {}, false},
      {"pipelines its next request",
       [](FileDescriptor& fd) { sendAll(fd.get(), "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); }, false},
      {"closes", [](FileDescriptor& fd) { fd.reset(); }, true},
      {"shuts its sending side", [](FileDescriptor& fd) { ::shutdown(fd.get(), SHUT_WR); }, true},
      {"resets",
       [](FileDescriptor& fd) {
         linger abrupt{1, 0};
         ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
         fd.reset();
       },
       true},
      {"pipelines, then closes",
       [](FileDescriptor& fd) {
         sendAll(fd.get(), "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
         fd.reset();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe = std::make_unique<Probe>();
    probe->expectGone = c.gone;
    FileDescriptor caller = connectTo(port);
    sendAll(caller.get(), "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    probe->entered.get_future().wait();
    c.caller(caller);
    probe->go.set_value();
    EXPECT_EQ(probe->seen.get_future().get(), c.gone);
    if (caller && !c.gone) {
      // The caller who stayed gets its answers, the pipelined one too.
      std::string answers;
      char buffer[4096];
      ::shutdown(caller.get(), SHUT_WR);
      while (ssize_t n = ::recv(caller.get(), buffer, sizeof buffer, 0)) {
        if (n < 0) break;
        answers.append(buffer, static_cast<size_t>(n));
      }
      EXPECT_NE(answers.find("\r\n\r\nwaited\n"), std::string::npos) << answers;
      if (c.name.starts_with("pipelines")) EXPECT_NE(answers.find("\r\n\r\nnext\n"), std::string::npos) << answers;
    }
  }
  // The server goes on.
  EXPECT_EQ(httpGet(port, "/next").body, "next\n");
}

}  // namespace
