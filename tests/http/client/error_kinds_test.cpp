// Each way a call fails says what went wrong as a kind, set where it went
// wrong, so that a caller branches on it and never on the words.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/file_descriptor.h"
#include "http/client/http_client.h"
#include "http/request_scope.h"
#include "http/server/http_types.h"
#include "kit/sim/silent_server.h"
#include "kit/sim/sim_server.h"

// Named, as the tests of this program are built as one unit.
namespace error_kinds {

using namespace zavivede;
using sim::SimReply;
using sim::SimRequest;
using sim::SimServer;

// A port of 127.0.0.1 that is held but not listened on: a connection to it
// is refused, and no other test can take it meanwhile.
struct RefusingPort {
  // Held for the life of the struct: closing it would give the port back, and another process
  // could then listen there. As a member with an initialiser it is open before the constructor's
  // body binds it.
  FileDescriptor socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // Stays 0 when binding or reading the name back fails, which the test rules out before it builds
  // a URL from it.
  uint16_t port = 0;

  // Binds to port 0, as the address is zeroed and no port is set, so the kernel picks a free one;
  // getsockname then tells which. There is no call to listen, and that is what makes a connection
  // fail.
  RefusingPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
};

http::HttpRequest get(std::string url) {
  http::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  return request;
}

TEST(ErrorKinds, EachFailureOfACallSaysItsKind) {
  SimServer server;
  server.on("GET", "/drop", [](const SimRequest&) {
    SimReply reply;
    reply.drop = true;
    return reply;
  });
  server.on("GET", "/large", [](const SimRequest&) { return SimReply::text(std::string(4096, 'l')); });
  server.otherwise([](const SimRequest&) { return SimReply::json("{}"); });
  sim::SilentServer silent;
  RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);

  http::HttpClient plain;
  http::HttpClient::Options strangers;
  // Answers that the server's owner is one above the uid running the test, so the owner can never
  // match, though the server really belongs to the same user.
  strangers.localServer = [](const http::ConnectionEnds&) -> Result<uid_t> { return ::geteuid() + 1; };
  http::HttpClient guarded(strangers);
  http::RequestScope gone;
  gone.watchCaller([] { return true; });
  http::RequestScope leavesWhileHeld;
  // Turns true only when the silent server has taken a connection. No case before the one that
  // uses it calls that server, so the call does begin and is dropped midway, not held back unsent.
  leavesWhileHeld.watchCaller([&] { return silent.accepted() > 0; });

  struct Case {
    std::string what;
    std::function<Result<http::HttpReply>()> call;
    ErrorKind kind;
    std::string said;  // the end of the message
  } cases[] = {
      {"nobody listens on the port",
       [&] { return plain.send(get("http://127.0.0.1:" + std::to_string(refusing.port) + "/x")); },
       ErrorKind::transport, ""},
      {"the server closes without a reply", [&] { return plain.send(get(server.baseUrl() + "/drop")); },
       ErrorKind::transport, ": the connection was closed by the server before a reply"},
      {"a reply past the call's bound",
       [&] {
         auto request = get(server.baseUrl() + "/large");
         // The route answers with 4096 bytes, so the reply passes this bound although the request
         // itself went out normally.
         request.replyLimit = 100;
         return plain.send(request);
       },
       ErrorKind::bound, ": reply body larger than 100 bytes, the most this call reads"},
      {"a server on the loopback of another user", [&] { return guarded.send(get(server.baseUrl() + "/x")); },
       ErrorKind::refused, ", not by the user who runs the agent (uid " + std::to_string(::geteuid()) + ")"},
      {"a caller gone before the call",
       [&] {
         auto request = get(server.baseUrl() + "/x");
         request.scope = &gone;
         return plain.send(request);
       },
       ErrorKind::cancelled, ": not sent: the caller has gone"},
      {"a caller who leaves while the service holds the call",
       [&] {
         auto request = get(silent.baseUrl() + "/x");
         request.scope = &leavesWhileHeld;
         return plain.send(request);
       },
       ErrorKind::cancelled, ": dropped: the caller has gone"},
      {"a URL that does not read", [&] { return plain.send(get("http://[::1/x")); }, ErrorKind::input, ""},
      {"a header that would split the request",
       [&] {
         auto request = get(server.baseUrl() + "/x");
         // Sent as it stands, the value would end its own line and add a second Host line to the
         // request.
         request.headers = {{"X-Note", "a\r\nHost: elsewhere"}};
         return plain.send(request);
       },
       ErrorKind::input, "its value holds a line break or NUL"},
  };
  // The server records two of these calls, /drop and /large. The others that name it, with the
  // foreign owner, the caller gone and the split header, must fail before a request is delivered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = c.call();
    ASSERT_FALSE(reply);
    // Compared by name, so that a failure prints the two kinds as words.
    EXPECT_EQ(errorKindName(reply.error().kind), errorKindName(c.kind)) << reply.error().message;
    EXPECT_TRUE(reply.error().message.ends_with(c.said)) << reply.error().message;
  }
  // None of the refused or abandoned calls reached the service.
  EXPECT_EQ(server.requests().size(), 2u);
}

// The request is built by hand and given no body to read, only an announced length of 100. The
// error must therefore come from comparing that length with the bound of 10.
TEST(ErrorKinds, ABodyPastTheRoutesBoundIsABound) {
  http::Request request;
  request.contentLength = 100;
  auto body = request.readBody(10);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "request body larger than 10 bytes");
  EXPECT_TRUE(body.error().is(ErrorKind::bound));
}

}  // namespace error_kinds
