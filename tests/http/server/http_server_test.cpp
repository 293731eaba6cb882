// The connection handling of the local API, in process, with a router of the
// test's own: streamed bodies, aborted handlers, slow handlers, bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <fmt/format.h>

#include "http/client/http_client.h"
#include "http/server/http_server.h"
#include "http/server/reply.h"
#include "kit/sim/silent_server.h"
#include "kit/agent_process.h"
#include "kit/test_http.h"

using namespace zavivede;
using namespace zavivede::testing;
using namespace std::chrono_literals;

namespace {

class ServerTest : public ::testing::Test {
 protected:
  void start() {
    server = std::make_unique<http::HttpServer>(std::make_shared<const http::Router>(std::move(router)));
    auto bound = server->listen("0");
    ASSERT_TRUE(bound) << bound.error().message;
    port = *bound;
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

TEST_F(ServerTest, StreamsARequestBodyOfAnySize) {
  std::atomic<uint64_t> largestRead{0};
  router.add("POST", "/sum", [&](http::ReplyWriter& w, http::Request& r, const http::Params&) -> http::Outcome {
    uint64_t total = 0, sum = 0;
    char buffer[65536];
    for (;;) {
      auto n = r.body->read(buffer, sizeof buffer);
      if (!n) return http::abandon(n.error().message);
      if (*n == 0) break;
      largestRead = std::max<uint64_t>(largestRead, *n);
      total += *n;
      for (size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buffer[i]);
    }
    return writeText(w, 200, std::to_string(total) + " " + std::to_string(sum));
  });
  start();
  std::string body(20 * 1024 * 1024, '\0');
  uint64_t sum = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>(i * 31 % 251);
    sum += static_cast<unsigned char>(body[i]);
  }
  TestRequest request{"POST", "/sum", {}, body};
  auto reply = httpRequest(port, request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::to_string(body.size()) + " " + std::to_string(sum) + "\n");
  EXPECT_LE(largestRead.load(), 65536u);

  // Chunked, with an Expect: 100-continue as curl sends it.
  std::string raw =
      "POST /sum HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  std::string answer = rawExchange(port, raw, 2s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")) << answer;
  EXPECT_NE(answer.find("\r\n\r\n5 495\n"), std::string::npos) << answer;
}

TEST_F(ServerTest, AnAbortedRequestClosesOnlyItsConnection) {
  router.add("GET", "/abort", [](http::ReplyWriter& w, http::Request&, const http::Params&) -> http::Outcome {
    w.header().set("X-Partial", "1");
    return http::abandon("remote service unreachable");
  });
  router.add("GET", "/throw", [](http::ReplyWriter&, http::Request&, const http::Params&) -> void {
    throw std::runtime_error("unexpected");
  });
  router.add("GET", "/ok", [](http::ReplyWriter& w, http::Request&, const http::Params&) { writeText(w, 200, "ok"); });
  start();
  ::testing::internal::CaptureStderr();
  for (std::string target : {"/abort", "/throw"}) {
    TestConnection connection(port);
    EXPECT_THROW(connection.send(TestRequest{"GET", target, {}, ""}), std::exception) << target;
  }
  EXPECT_EQ(httpGet(port, "/ok").body, "ok\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("abandoned: remote service unreachable\n    at "), std::string::npos) << err;
  EXPECT_NE(err.find("http_server_test.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find("abandoned: unexpected\n"), std::string::npos) << err;
  EXPECT_NE(err.find("request from 127.0.0.1:"), std::string::npos) << err;
}

// A handler says what it did; an abandoned request is logged with its peer,
// its reason and the place that gave it up, whether the handler gave up on
// its own or because its reply could no longer go out.
TEST_F(ServerTest, AnAbandonedOutcomeIsLoggedWithItsPeerReasonAndPlace) {
  std::source_location givenUp;
  router.add("GET", "/refuse", [&](http::ReplyWriter&, http::Request&, const http::Params&) -> http::Outcome {
    auto outcome = http::abandon("the service said no");
    givenUp = outcome.error().where;
    return outcome;
  });
  std::promise<void> entered;
  std::promise<void> callerClosed;
  std::source_location writtenAt;
  router.add("GET", "/stream", [&](http::ReplyWriter& w, http::Request&, const http::Params&) -> http::Outcome {
    entered.set_value();
    callerClosed.get_future().wait();
    const std::string block(64 * 1024, 'x');
    // Streamed: far more than the socket's buffers hold for a caller who left.
    for (int i = 0; i < 4096; ++i) {
      writtenAt = std::source_location::current();
      if (auto wrote = w.write(block); !wrote) return http::written(wrote, writtenAt);
    }
    return {};
  });
  start();
  ::testing::internal::CaptureStderr();
  {
    TestConnection refused(port);
    refused.sendRaw("GET /refuse HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(refused.closedByPeer());
  }
  {
    TestConnection left(port);
    left.sendRaw("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    entered.get_future().wait();
    linger abrupt{1, 0};
    ::setsockopt(left.nativeHandle(), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    left.close();
    callerClosed.set_value();
  }
  // The server waits for its handlers as it goes.
  server->stop();
  runner.join();
  server.reset();
  std::string err = ::testing::internal::GetCapturedStderr();
  auto place = [](const std::source_location& at) {
    return fmt::format("    at {} ({}:{})\n", at.function_name(), at.file_name(), at.line());
  };
  EXPECT_NE(err.find("http: request from 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find(" abandoned: the service said no\n" + place(givenUp)), std::string::npos) << err;
  size_t streamed = err.find(" abandoned: writing reply: ");
  ASSERT_NE(streamed, std::string::npos) << err;
  EXPECT_NE(err.find("\n" + place(writtenAt), streamed), std::string::npos) << err;
  // One line each.
  EXPECT_EQ(err.find(" abandoned: writing reply: ", streamed + 1), std::string::npos) << err;
}

// The server can end the work of every request it serves (as the agent does
// when it quits): a handler waiting on a service that never answers stops
// as it would for a caller who left, and says so; a caller still there
// finds its connection closed without an answer.
TEST_F(ServerTest, EndingTheRequestsCutsTheirWorkAsForCallersWhoLeft) {
  sim::SilentServer silent;
  http::HttpClient client;
  router.add("GET", "/wait", [&](http::ReplyWriter& w, http::Request& r, const http::Params&) -> http::Outcome {
    http::HttpRequest call;
    call.url = silent.baseUrl() + "/never";
    call.scope = &r.scope();
    auto reply = client.send(call);
    if (!reply) return http::abandon(reply.error().message);
    return writeText(w, 200, "answered");
  });
  start();
  ::testing::internal::CaptureStderr();
  TestConnection caller(port);
  caller.sendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(silent.waitForAccepted(1));
  server->endRequests();
  EXPECT_TRUE(silent.waitForClosed(1));
  EXPECT_TRUE(caller.closedByPeer(60s));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("abandoned: GET " + silent.baseUrl() + "/never: dropped: the caller has gone\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(silent.accepted(), 1u);
  // The handler's client goes with this test: the server's workers end
  // first, joined, and are seen to by ThreadSanitizer.
  server->stop();
  runner.join();
  server.reset();
}

TEST_F(ServerTest, ASlowHandlerNeverDelaysOtherConnections) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch bothWaiting(2);
  router.add("GET", "/slow", [released, &bothWaiting](http::ReplyWriter& w, http::Request&, const http::Params&) {
    bothWaiting.count_down();
    released.wait();
    writeText(w, 200, "slow");
  });
  router.add("GET", "/fast", [](http::ReplyWriter& w, http::Request&, const http::Params&) { writeText(w, 200, "fast"); });
  start();
  auto slow1 = std::async(std::launch::async, [&] { return httpGet(port, "/slow").body; });
  auto slow2 = std::async(std::launch::async, [&] { return httpGet(port, "/slow").body; });
  bothWaiting.wait();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(httpGet(port, "/fast").body, "fast\n");
  release.set_value();
  EXPECT_EQ(slow1.get(), "slow\n");
  EXPECT_EQ(slow2.get(), "slow\n");
}

TEST_F(ServerTest, KeepAliveServesRequestsInOrderAndLargeRepliesStream) {
  router.add("GET", "/big", [](http::ReplyWriter& w, http::Request&, const http::Params&) {
    std::string block(1000, 'x');
    // A client that left takes no more.
    for (int i = 0; i < 1000; ++i) {
      if (!w.write(block)) return;
    }
  });
  router.add("POST", "/echo", [](http::ReplyWriter& w, http::Request& r, const http::Params&) {
    writeText(w, 200, r.readBody(64 << 20).value_or("(too large)"));
  });
  router.add("POST", "/ignore", [](http::ReplyWriter& w, http::Request&, const http::Params&) { writeText(w, 200, "i"); });
  start();
  TestConnection connection(port);
  EXPECT_EQ(connection.send(TestRequest{"POST", "/echo", {}, "one"}).body, "one\n");
  auto big = connection.send(TestRequest{"GET", "/big", {}, ""});
  EXPECT_EQ(big.body.size(), 1000000u);
  EXPECT_EQ(big.header("Transfer-Encoding"), "chunked");
  // A body the handler never read is skipped, and the connection goes on.
  EXPECT_EQ(connection.send(TestRequest{"POST", "/ignore", {}, std::string(1000, 'z')}).body, "i\n");
  EXPECT_EQ(connection.send(TestRequest{"POST", "/echo", {}, "two"}).body, "two\n");
}

TEST_F(ServerTest, ARepliesAnnouncedLengthGoesOutAsWrittenAndAShortOneCloses) {
  router.add("GET", "/counted", [](http::ReplyWriter& w, http::Request&, const http::Params&) {
    w.expectLength(300000);
    std::string block(1000, 'c');
    for (int i = 0; i < 300; ++i) {
      if (!w.write(block)) return;
    }
  });
  router.add("GET", "/short", [](http::ReplyWriter& w, http::Request&, const http::Params&) {
    w.expectLength(5000);
    // Taken or not, the reply is short of its length, which is what the
    // client is to see.
    (void)w.write(std::string(1000, 's'));
  });
  router.add("GET", "/over", [](http::ReplyWriter& w, http::Request&, const http::Params&) -> http::Outcome {
    w.expectLength(10);
    if (w.write("0123456789")) {
      if (auto more = w.write("!"); !more) return http::abandon(more.error().message);
    }
    return {};
  });
  router.add("GET", "/big", [](http::ReplyWriter& w, http::Request&, const http::Params&) {
    std::string block(1000, 'x');
    // A client that left takes no more.
    for (int i = 0; i < 1000; ++i) {
      if (!w.write(block)) return;
    }
  });
  start();
  TestConnection connection(port);
  auto counted = connection.send(TestRequest{"GET", "/counted", {}, ""});
  EXPECT_EQ(counted.body, std::string(300000, 'c'));
  EXPECT_EQ(counted.header("Content-Length"), "300000");
  EXPECT_FALSE(counted.header("Transfer-Encoding"));
  // The connection goes on after a whole one.
  EXPECT_EQ(connection.send(TestRequest{"GET", "/counted", {}, ""}).body.size(), 300000u);

  // Short of its length, or past it: the page sees the cut, the connection ends.
  for (const char* target : {"/short", "/over"}) {
    std::string answer = rawExchange(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << target;
    size_t split = answer.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << target;
    std::string_view head(answer.data(), split);
    std::string_view body = std::string_view(answer).substr(split + 4);
    EXPECT_NE(head.find(std::string_view(target) == "/short" ? "Content-Length: 5000" : "Content-Length: 10"),
              std::string_view::npos);
    EXPECT_EQ(body, std::string_view(target) == "/short" ? std::string(1000, 's') : std::string("0123456789"));
  }

  // HTTP/1.0 has no chunks: a large reply is ended by the close, never held.
  std::string answer = rawExchange(port, "GET /big HTTP/1.0\r\n\r\n", 5s);
  size_t split = answer.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string head = answer.substr(0, split + 2);
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(answer.size() - split - 4, 1000000u);
}

TEST_F(ServerTest, OneConnectionPassesBackAndForthBetweenTheIoThreadAndTheWorkers) {
  // Routes that never wait are answered on the I/O thread; the others on a
  // worker, which holds the connection's socket and hands it back.
  std::mutex lock;
  std::vector<std::pair<std::string, std::thread::id>> served;
  auto note = [&](std::string what) {
    std::lock_guard guard(lock);
    served.emplace_back(std::move(what), std::this_thread::get_id());
  };
  router.add("GET", "/inline", [&](http::ReplyWriter& w, http::Request&, const http::Params&) {
    note("inline");
    writeText(w, 200, "inline");
  }, false);
  router.add("POST", "/worker", [&](http::ReplyWriter& w, http::Request& r, const http::Params&) {
    note("worker");
    writeText(w, 200, "worker " + r.readBody(1 << 20).value_or("(too large)"));
  });
  start();
  TestConnection connection(port);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(connection.send(TestRequest{"POST", "/worker", {}, std::to_string(round)}).body,
              "worker " + std::to_string(round) + "\n");
    EXPECT_EQ(connection.send(TestRequest{"GET", "/inline", {}, ""}).body, "inline\n");
  }
  // Pipelined: the next head waits in the buffer while a worker holds the socket.
  std::string both = rawExchange(port,
                                 "POST /worker HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"
                                 "GET /inline HTTP/1.1\r\nConnection: close\r\n\r\n",
                                 5s);
  EXPECT_NE(both.find("worker x\n"), std::string::npos) << both;
  EXPECT_NE(both.find("inline\n"), std::string::npos) << both;

  std::lock_guard guard(lock);
  ASSERT_EQ(served.size(), 8u);
  std::thread::id io = runner.get_id();
  for (const auto& [what, thread] : served) EXPECT_EQ(thread == io, what == "inline") << what;
}

TEST_F(ServerTest, BadInputGetsAClearAnswerAndTheServerGoesOn) {
  router.add("GET", "/ok", [](http::ReplyWriter& w, http::Request&, const http::Params&) { writeText(w, 200, "ok"); });
  start();
  struct Case {
    std::string raw;
    std::string statusLine;  // empty: the connection is just closed
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /ok HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /ok%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET ok HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /ok HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /ok HTTP/0.9\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /ok HTTP/1.1\r\nX: " + std::string(100 << 10, 'a') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /ok%00 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /../ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 301 Moved Permanently"},
      {"GET /\xff\xfe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"BREW /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /ok HTTP/1.1\r\nHost: x\r\n", ""},
  };
  for (const auto& c : cases) {
    std::string answer = rawExchange(port, c.raw, 2s);
    if (c.statusLine.empty()) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_TRUE(answer.starts_with(c.statusLine + "\r\n")) << ::testing::PrintToString(c.raw.substr(0, 60)) << " -> " << ::testing::PrintToString(answer.substr(0, 80));
    }
  }
  EXPECT_EQ(httpGet(port, "/ok").body, "ok\n");
}

TEST_F(ServerTest, AbsoluteFormTargetsAndHttp10) {
  router.add("GET", "/ok", [](http::ReplyWriter& w, http::Request& r, const http::Params&) {
    writeText(w, 200, r.path + "?" + r.rawQuery);
  });
  start();
  std::string answer = rawExchange(port, "GET http://127.0.0.1/ok?a=%20 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2s);
  EXPECT_NE(answer.find("\r\n\r\n/ok?a=%20\n"), std::string::npos) << answer;
  answer = rawExchange(port, "GET /ok HTTP/1.0\r\n\r\n", 2s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
}

// The server's end: the requests on workers get the grace to finish, their
// connections close after the answer, and nothing new is taken.
TEST_F(ServerTest, FinishLetsARequestInFlightAnswerAndTakesNoOther) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  router.add("GET", "/slow", [&entered, released](http::ReplyWriter& w, http::Request&, const http::Params&) {
    entered.set_value();
    released.wait();
    writeText(w, 200, "slow");
  });
  start();
  TestConnection caller(port);
  caller.sendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();

  auto finished = std::async(std::launch::async, [this] { return server->finish(30s); });
  // The listener goes at once; the request in flight stays.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (isListening(port) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(isListening(port));
  release.set_value();
  EXPECT_TRUE(finished.get());
  std::string answer = caller.readRaw();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nslow\n")) << answer;
}

TEST_F(ServerTest, FinishCutsWhatOutlivesTheGraceAsIfItsCallerHadGone) {
  // One handler waits on a remote service (it asks whether its caller is
  // gone, as the client does); the other waits on its page's body, which
  // never comes.
  std::latch bothWaiting(2);
  std::promise<bool> sawCallerGone;
  std::promise<std::string> bodyRead;
  router.add("GET", "/remote", [&](http::ReplyWriter&, http::Request& r, const http::Params&) -> http::Outcome {
    bothWaiting.count_down();
    while (!r.scope().cancelled()) std::this_thread::sleep_for(5ms);
    sawCallerGone.set_value(true);
    return http::abandon("the caller left");
  });
  router.add("POST", "/stream", [&](http::ReplyWriter& w, http::Request& r, const http::Params&) {
    bothWaiting.count_down();
    char buffer[16];
    auto n = r.body->read(buffer, sizeof buffer);
    bodyRead.set_value(n ? "read" : n.error().message);
    writeText(w, 200, "late");
  });
  start();
  TestConnection remote(port), stream(port);
  remote.sendRaw("GET /remote HTTP/1.1\r\nHost: x\r\n\r\n");
  stream.sendRaw("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
  bothWaiting.wait();

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(server->finish(50ms));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("http: requests still running after 50 ms are cut\n"), std::string::npos) << err;
  EXPECT_TRUE(sawCallerGone.get_future().get());
  EXPECT_NE(bodyRead.get_future().get().find("reading request body"), std::string::npos);
  // Both pages see their connections end without an answer, and every
  // worker is joined.
  EXPECT_EQ(remote.readRaw(), "");
  EXPECT_EQ(stream.readRaw(), "");
  EXPECT_EQ(server->workerThreads(), 0u);
}

TEST(HttpServerListen, FailuresNameTheAddressAndReason) {
  struct Case {
    std::string port;
    std::string text;
  } cases[] = {
      {"99999", "listen tcp 127.0.0.1:99999: invalid port"},
      {"-5", "listen tcp 127.0.0.1:-5: invalid port"},
      {"+80", "listen tcp 127.0.0.1:+80: invalid port"},
  };
  for (const auto& c : cases) {
    http::HttpServer server(std::make_shared<const http::Router>());
    auto bound = server.listen(c.port);
    ASSERT_FALSE(bound);
    EXPECT_TRUE(bound.error().message.starts_with(c.text)) << bound.error().message;
  }
  http::HttpServer first(std::make_shared<const http::Router>());
  auto port = first.listen("0");
  ASSERT_TRUE(port);
  http::HttpServer second(std::make_shared<const http::Router>());
  auto busy = second.listen(std::to_string(*port));
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message.find("127.0.0.1:" + std::to_string(*port) + ": bind: "), std::string::npos)
      << busy.error().message;
}

}  // namespace
