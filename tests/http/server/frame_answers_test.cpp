// The frame's own answers, written before any route runs or in place of its
// answer: each is a page's to read, with the permission a route's answer
// carries, and says why in a line of plain text, as a route's does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "http/server/http_server.h"
#include "http/server/reply.h"
#include "kit/test_http.h"

using namespace zavivede;
using namespace zavivede::testing;
using namespace std::chrono_literals;

// Named, as the tests of this program are built as one unit.
namespace frame_answers {

constexpr uint64_t kBound = 1000;
// Short, so that a stalled request ends within the test.
constexpr std::chrono::milliseconds kStall{300};
constexpr std::string_view kPage = "https://app.example";

class FrameAnswers : public ::testing::Test {
 protected:
  void start(uint64_t heldBodies) {
    http::Router router;
    router.add("POST", "/held", [](http::ReplyWriter& w, http::Request& r, const http::Params&) {
      auto body = r.readBody(kBound);
      writeText(w, body ? 200 : 413, body ? "held" : body.error().message);
    }, http::Router::Options{.mayBlock = true, .body = kBound});
    // Reads its body on its worker, as it comes.
    router.add("POST", "/streamed", [](http::ReplyWriter& w, http::Request& r, const http::Params&) -> http::Outcome {
      auto body = r.readBody(kBound);
      if (!body) return http::abandon(body.error().message);
      return writeText(w, 200, "streamed");
    });
    // Reads none of its body: the frame skips it after the answer is made.
    router.add("POST", "/unread", [](http::ReplyWriter& w, http::Request&, const http::Params&) {
      writeText(w, 200, "unread");
    });
    server = std::make_unique<http::HttpServer>(std::make_shared<const http::Router>(std::move(router)),
                                                http::HttpServer::kMaxWorkers, heldBodies, kStall);
    port = *server->listen("0");
    runner = std::thread([this] { server->run(); });
  }

  void stop() {
    if (server) server->stop();
    if (runner.joinable()) runner.join();
    server.reset();
  }

  void TearDown() override { stop(); }

  std::unique_ptr<http::HttpServer> server;
  std::thread runner;
  uint16_t port = 0;
};

// The whole answer, byte for byte: named for the page when its head was read
// with one Origin, for every page otherwise.
std::string frameAnswer(std::string_view statusText, std::string_view origin) {
  std::string body = std::string(statusText) + "\n";
  std::string head = "HTTP/1.1 " + std::string(statusText) + "\r\n";
  head += "Access-Control-Allow-Origin: " + std::string(origin.empty() ? "*" : origin) + "\r\n";
  head += "Access-Control-Allow-Headers: Content-Type, Authorization\r\n";
  if (!origin.empty()) head += "Vary: Origin\r\n";
  head += "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return head + body;
}

TEST_F(FrameAnswers, EachIsReadableByThePageAndEndsWithALineFeed) {
  const std::string origin = "Origin: " + std::string(kPage) + "\r\n";
  const std::string chunkedTo = "Transfer-Encoding: chunked\r\n" + origin + "\r\n";
  struct Case {
    std::string name;
    std::string sent;  // all the client sends before it waits for the answer
    std::string answer;
    uint64_t heldBodies = http::HttpServer::kHeldBodies;
  } cases[] = {
      // The head never read whole: whoever sent it, any page may read why.
      {"a head that is no HTTP", "GARBAGE\r\n" + origin + "\r\n", frameAnswer("400 Bad Request", "")},
      {"a head past its bound", "GET /held HTTP/1.1\r\n" + origin + "X: " + std::string(70000, 'a') + "\r\n\r\n",
       frameAnswer("431 Request Header Fields Too Large", "")},
      {"a head that stalls", "POST /held HTTP/1.1\r\n" + origin + "Content-Len", frameAnswer("408 Request Timeout", "")},
      // Read whole: the page it names.
      {"a target that is no path", "GET held HTTP/1.1\r\n" + origin + "\r\n", frameAnswer("400 Bad Request", kPage)},
      {"two origins", "GET /held HTTP/1.1\r\n" + origin + "Origin: https://other.example\r\n\r\n",
       frameAnswer("400 Bad Request", "")},
      {"an origin that is no plain text", "GET held HTTP/1.1\r\nOrigin: https://\xc3\xa9.example\r\n\r\n",
       frameAnswer("400 Bad Request", "")},
      {"a coding under the chunks", "POST /held HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n" + origin + "\r\n",
       frameAnswer("501 Not Implemented", kPage)},
      {"a last coding other than chunked", "POST /held HTTP/1.1\r\nTransfer-Encoding: gzip\r\n" + origin + "\r\n",
       frameAnswer("400 Bad Request", kPage)},
      {"a body past the budget of held bodies",
       "POST /held HTTP/1.1\r\n" + origin + "Content-Length: 900\r\n\r\n" + std::string(900, 'x'),
       frameAnswer("503 Service Unavailable", kPage), 64},
      {"a held body that stalls", "POST /held HTTP/1.1\r\n" + origin + "Content-Length: 900\r\n\r\n" + std::string(400, 'x'),
       frameAnswer("408 Request Timeout", kPage)},
      {"a held body with a bad chunk", "POST /held HTTP/1.1\r\n" + chunkedTo + "zz\r\n",
       frameAnswer("400 Bad Request", kPage)},
      // On the handler's worker.
      {"a streamed body that stalls",
       "POST /streamed HTTP/1.1\r\n" + origin + "Content-Length: 900\r\n\r\n" + std::string(400, 'x'),
       frameAnswer("408 Request Timeout", kPage)},
      {"a streamed body with a bad chunk", "POST /streamed HTTP/1.1\r\n" + chunkedTo + "zz\r\n",
       frameAnswer("400 Bad Request", kPage)},
      {"an unread body with a bad chunk", "POST /unread HTTP/1.1\r\n" + chunkedTo + "zz\r\n",
       frameAnswer("400 Bad Request", kPage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.heldBodies);
    TestConnection client(port);
    client.sendRaw(c.sent);
    EXPECT_EQ(client.readRaw(), c.answer);
    EXPECT_TRUE(client.closedByPeer());
    stop();
  }
}

}  // namespace frame_answers
