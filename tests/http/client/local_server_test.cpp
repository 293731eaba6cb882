// A service on this machine's loopback is sent a request only when it is the
// agent's user's: asked before each request, on a new connection or a reused
// one, and nothing at all is sent to another user's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/file_descriptor.h"
#include "http/client/http_client.h"
#include "runtime/service_client.h"
#include "kit/sim/sim_server.h"
#include "kit/stranger_service.h"

namespace {

using namespace zavivede;
using sim::SimReply;
using sim::SimRequest;
using sim::SimServer;
using zavivede::testing::StrangerService;

http::HttpRequest postTo(const std::string& url) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "Bearer the-session"}};
  request.body = R"([{"cn":"Ana","x509":"-----BEGIN CERTIFICATE-----"}])";
  return request;
}

TEST(LocalServers, EveryRequestAsksWhoServesItAReusedConnectionToo) {
  SimServer server;
  server.otherwise([](const SimRequest&) { return SimReply::json("{}"); });
  std::mutex lock;
  std::vector<http::ConnectionEnds> asked;
  std::vector<Result<uid_t>> answers = {::geteuid(), ::geteuid(), ::geteuid(), uid_t{4242},
                                        fail("netlink refused")};
  http::HttpClient::Options options;
  options.localServer = [&](const http::ConnectionEnds& ends) -> Result<uid_t> {
    std::lock_guard guard(lock);
    asked.push_back(ends);
    return answers[asked.size() - 1];
  };
  http::HttpClient client(options);

  // Ours: sent, twice on the one connection, each time asked again; a name
  // that leads to the loopback is asked as its address is.
  for (const std::string& base : {server.baseUrl(), server.baseUrl(),
                                  "http://localhost:" + std::to_string(server.port())}) {
    auto reply = client.send(postTo(base + "/set-certificates"));
    ASSERT_TRUE(reply) << reply.error().message;
  }
  ASSERT_EQ(server.requests().size(), 3u);
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(server.requests()[1].connection, server.requests()[0].connection) << "the connection was not reused";
  EXPECT_EQ(asked[0].serverAddress, "127.0.0.1");
  EXPECT_EQ(asked[0].serverPort, server.port());
  EXPECT_EQ(asked[0].clientAddress, "127.0.0.1");
  EXPECT_NE(asked[0].clientPort, 0);
  EXPECT_EQ(asked[1].clientPort, asked[0].clientPort);

  // Another user's, and one nobody can vouch for: nothing goes out.
  asked.resize(3);
  struct Case {
    std::string said;
  } refusals[] = {
      {"not sent: 127.0.0.1:" + std::to_string(server.port()) + " is served by uid 4242, not by the user who runs "
       "the agent (uid " + std::to_string(::geteuid()) + ")"},
      {"not sent: who serves 127.0.0.1:" + std::to_string(server.port()) + " cannot be learned: netlink refused"},
  };
  for (const auto& c : refusals) {
    auto reply = client.send(postTo(server.baseUrl() + "/set-certificates"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "POST " + server.baseUrl() + "/set-certificates: " + c.said);
  }
  EXPECT_EQ(server.requests().size(), 3u) << "a refused request reached the service";
}

// The kernel's own answer, for a listener of another user that has taken
// the connection and for one that leaves it in its queue: not one byte of
// the request, its session or its certificates reaches either.
TEST(LocalServers, AServiceOfAnotherUserGetsNoByteOfTheRequest) {
  if (auto why = StrangerService::unavailable()) GTEST_SKIP() << *why;
  http::HttpClient client(serviceClientOptions());
  for (bool accepting : {true, false}) {
    SCOPED_TRACE(accepting ? "accepting" : "never accepting");
    StrangerService stranger(0, accepting);
    auto reply = client.send(postTo(stranger.baseUrl() + "/set-certificates"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message,
              "POST " + stranger.baseUrl() + "/set-certificates: not sent: 127.0.0.1:" +
                  std::to_string(stranger.port()) + " is served by uid 65534, not by the user who runs the agent (uid " +
                  std::to_string(::geteuid()) + ")");
    if (accepting) {
      ASSERT_TRUE(stranger.waitFor("closed\n")) << stranger.said();
      EXPECT_FALSE(stranger.received()) << stranger.said();
    }
  }

  // A service of ours that sends the client on to the stranger: a redirect
  // is never followed.
  StrangerService stranger;
  SimServer ours;
  ours.otherwise([&](const SimRequest&) {
    SimReply moved = SimReply::text("moved", 307);
    moved.headers.push_back({"Location", stranger.baseUrl() + "/set-certificates"});
    return moved;
  });
  auto moved = client.send(postTo(ours.baseUrl() + "/set-certificates"));
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->status, 307);
  EXPECT_EQ(stranger.said(), "");
}

// An IPv4 address of this machine that is not on its loopback, if it has one.
std::optional<std::string> ownOtherAddress() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = all; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

// A listener on `address` that closes each connection it takes unread: with
// the check, the request is refused before it is written; without it, the
// client's call fails at once rather than waiting for an answer.
struct ClosingListener {
  FileDescriptor socket;
  uint16_t port = 0;
  std::thread closer;
  explicit ClosingListener(const std::string& address) : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    socklen_t size = sizeof at;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(socket.get(), 8) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      throw std::runtime_error("no listener on " + address);
    }
    port = ntohs(at.sin_port);
    closer = std::thread([fd = socket.get()] {
      for (int taken; (taken = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(taken);
    });
  }
  ~ClosingListener() {
    ::shutdown(socket.get(), SHUT_RDWR);  // ends the accept
    closer.join();
  }
};

// A service on this machine is on it whatever address leads there: "any
// address" (0.0.0.0), which the kernel takes for this machine, and the
// machine's own other addresses are asked about as the loopback is.
TEST(LocalServers, EveryAddressOfThisMachineIsAskedAboutAsTheLoopbackIs) {
  std::mutex lock;
  std::vector<http::ConnectionEnds> asked;
  http::HttpClient::Options options;
  options.localServer = [&](const http::ConnectionEnds& ends) -> Result<uid_t> {
    std::lock_guard guard(lock);
    asked.push_back(ends);
    return uid_t{4242};
  };
  http::HttpClient client(options);

  std::vector<std::pair<std::string, std::string>> cases = {{"0.0.0.0", "127.0.0.1"}};
  if (auto own = ownOtherAddress()) cases.push_back({*own, *own});
  for (const auto& [address, asAsked] : cases) {
    SCOPED_TRACE(address);
    ClosingListener listener(address == "0.0.0.0" ? "127.0.0.1" : address);
    std::string base = "http://" + address + ":" + std::to_string(listener.port);
    auto reply = client.send(postTo(base + "/set-certificates"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "POST " + base + "/set-certificates: not sent: " + asAsked + ":" +
                                         std::to_string(listener.port) +
                                         " is served by uid 4242, not by the user who runs the agent (uid " +
                                         std::to_string(::geteuid()) + ")");
    std::lock_guard guard(lock);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().serverAddress, asAsked);
    EXPECT_EQ(asked.back().serverPort, listener.port);
  }
  if (cases.size() == 1) GTEST_SKIP() << "this machine has no address beside its loopback";
}

}  // namespace
