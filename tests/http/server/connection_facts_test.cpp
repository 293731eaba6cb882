// What a gate learns of a connection's peer is kept with the connection, for
// its later requests, and for no other connection.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/server/http_server.h"
#include "http/server/reply.h"
#include "kit/test_http.h"

using namespace zavivede;
using namespace zavivede::testing;

namespace {

uint16_t clientPort(TestConnection& connection) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(connection.nativeHandle(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST(ConnectionFacts, AGateSeesBothEndsAndKeepsWhatItLearnsForTheConnection) {
  // The gate learns a number once per connection and answers with what it
  // saw: whether it was kept, and both ends.
  uint32_t learned = 0;
  http::Router router;
  http::Router::Options gated{.mayBlock = false, .body = http::kIgnoredBody};
  gated.gate = [&](http::ReplyWriter& w, http::Request& r) {
    http::ConnectionFacts* facts = r.connection;
    if (!facts) return true;
    bool kept = facts->peerUser.has_value();
    if (!kept) facts->peerUser = ++learned;
    writeText(w, 200, fmt::format("{} {} {}:{} {}:{}", kept ? "kept" : "learned", *facts->peerUser,
                                  facts->peer.address, facts->peer.port, facts->local.address, facts->local.port));
    return false;
  };
  router.add("GET", "/gated", [](http::ReplyWriter& w, http::Request&, const http::Params&) {
    writeText(w, 500, "the gate let it through");
  }, gated);
  http::HttpServer server(std::make_shared<const http::Router>(std::move(router)));
  uint16_t port = *server.listen("0");
  std::thread runner([&] { server.run(); });

  TestConnection first(port), second(port);
  const std::string ours = fmt::format("127.0.0.1:{}", port);
  std::vector<std::pair<TestConnection*, std::string>> steps = {
      {&first, "learned 1"}, {&first, "kept 1"}, {&second, "learned 2"}, {&first, "kept 1"}, {&second, "kept 2"}};
  for (auto& [connection, said] : steps) {
    auto reply = connection->send({"GET", "/gated", {}, ""});
    EXPECT_EQ(reply.body, fmt::format("{} 127.0.0.1:{} {}\n", said, clientPort(*connection), ours));
  }
  server.stop();
  runner.join();
}

}  // namespace
