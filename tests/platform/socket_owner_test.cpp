// Who owns a TCP socket, as the kernel answers for one connection.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/file_descriptor.h"
#include "platform/socket_owner.h"
#include "kit/agent_process.h"
#include "kit/eventually.h"
#include "kit/stranger_service.h"

using namespace zavivede;

namespace {

// A listener on a loopback address and the connections it accepts, with the
// two ends of each as the kernel names them.
class LoopbackListener {
 public:
  // Unset when the machine has no such loopback address.
  static std::unique_ptr<LoopbackListener> on(int family) {
    auto made = std::unique_ptr<LoopbackListener>(new LoopbackListener(family));
    if (!made->listener_) return nullptr;
    return made;
  }

  uint16_t port() const { return port_; }

  // A connection of this process's own; it is kept open until `closeClient`.
  void connectOwn() {
    client_.reset(::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client_);
    sockaddr_storage address = loopback(port_);
    ASSERT_EQ(::connect(client_.get(), reinterpret_cast<sockaddr*>(&address), length()), 0);
  }
  void closeClient() { client_.reset(); }

  // Accepts the next connection: the peer's end, then ours.
  std::pair<platform::TcpEnd, platform::TcpEnd> accept() {
    sockaddr_storage peer{}, ours{};
    socklen_t peerLength = sizeof peer, ourLength = sizeof ours;
    accepted_.reset(::accept(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength));
    EXPECT_TRUE(accepted_);
    ::getsockname(accepted_.get(), reinterpret_cast<sockaddr*>(&ours), &ourLength);
    return {end(peer), end(ours)};
  }

 private:
  explicit LoopbackListener(int family) : family_(family) {
    FileDescriptor fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address = loopback(0);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length()) != 0 || ::listen(fd.get(), 4) != 0) {
      return;
    }
    socklen_t size = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = end(address).port;
    listener_ = std::move(fd);
  }

  socklen_t length() const { return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

  sockaddr_storage loopback(uint16_t port) const {
    sockaddr_storage storage{};
    if (family_ == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      v6->sin6_addr = in6addr_loopback;
    }
    return storage;
  }

  static platform::TcpEnd end(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      return {text, ntohs(v4.sin_port)};
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return {text, ntohs(v6.sin6_port)};
  }

  int family_;
  FileDescriptor listener_;
  FileDescriptor client_;
  FileDescriptor accepted_;
  uint16_t port_ = 0;
};

void expectOwnConnectionsFound(int family) {
  auto listener = LoopbackListener::on(family);
  ASSERT_TRUE(listener);
  platform::SocketOwners owners;
  // Two connections one after the other, on the one netlink socket.
  for (int round = 0; round < 2; ++round) {
    listener->connectOwn();
    auto [peer, ours] = listener->accept();
    EXPECT_EQ(owners.owner(peer, ours), ::geteuid());
    // Our own end of it, seen the other way round.
    EXPECT_EQ(owners.owner(ours, peer), ::geteuid());
    EXPECT_EQ(platform::tcpSocketOwner(peer, ours), ::geteuid());
    // The ends swapped name no socket: the lookup is of the exact four.
    platform::TcpEnd wrongPort{peer.address, static_cast<uint16_t>(peer.port == 1 ? 2 : 1)};
    auto none = owners.owner(wrongPort, ours);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message.find("no such socket"), std::string::npos) << none.error().message;
  }
}

TEST(SocketOwner, AConnectionOfOurOwnIsOurs) { expectOwnConnectionsFound(AF_INET); }

TEST(SocketOwner, AConnectionOfOurOwnOverIpv6LoopbackIsOurs) {
  if (!LoopbackListener::on(AF_INET6)) GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
  expectOwnConnectionsFound(AF_INET6);
}

TEST(SocketOwner, AConnectionOfAnotherUserIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs root";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "a client of another user needs setpriv";
  auto listener = LoopbackListener::on(AF_INET);
  ASSERT_TRUE(listener);
  zavivede::testing::ProcessOptions options;
  options.program = "/usr/bin/setpriv";
  options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", std::string(ZV_TEST_HELPERS_DIR) + "/port_client",
                  std::to_string(listener->port())};
  options.env = {"PATH=/usr/bin:/bin"};
  zavivede::testing::ChildProcess stranger(options);
  ASSERT_TRUE(stranger.waitForOut("connected\n")) << stranger.err();
  auto [peer, ours] = listener->accept();
  EXPECT_EQ(platform::SocketOwners().owner(peer, ours), uid_t{65534});
}

// A connection of ours to 127.0.0.1:port, with its two ends: the server's
// (the far one), then ours.
struct OurConnection {
  FileDescriptor socket;
  platform::TcpEnd server, client;
};

OurConnection connectTo(uint16_t port) {
  OurConnection made;
  made.socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(made.socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in ours{};
  socklen_t length = sizeof ours;
  ::getsockname(made.socket.get(), reinterpret_cast<sockaddr*>(&ours), &length);
  made.server = {"127.0.0.1", port};
  made.client = {"127.0.0.1", ntohs(ours.sin_port)};
  return made;
}

// Who serves a connection we made: whoever took it, and while nobody has
// yet, whoever listens where it waits.
TEST(SocketOwner, TheServerOfOurConnectionIsWhoeverTookItOrQueuedIt) {
  auto listener = LoopbackListener::on(AF_INET);
  ASSERT_TRUE(listener);
  platform::SocketOwners owners;
  OurConnection waiting = connectTo(listener->port());
  // Not yet taken: no process holds the server's end.
  ASSERT_FALSE(owners.owner(waiting.server, waiting.client));
  EXPECT_EQ(owners.serverOwner(waiting.server, waiting.client), ::geteuid());
  listener->accept();
  EXPECT_EQ(owners.serverOwner(waiting.server, waiting.client), ::geteuid());
  // Ends that name no connection name no server either.
  auto none = owners.serverOwner({"127.0.0.1", 1}, waiting.client);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("no such socket"), std::string::npos) << none.error().message;
}

TEST(SocketOwner, AServiceOfAnotherUserIsTheirsWhetherItTookTheConnectionOrNot) {
  if (auto why = zavivede::testing::StrangerService::unavailable()) GTEST_SKIP() << *why;
  for (bool accepting : {false, true}) {
    SCOPED_TRACE(accepting ? "accepting" : "never accepting");
    zavivede::testing::StrangerService stranger(0, accepting);
    OurConnection connection = connectTo(stranger.port());
    if (accepting) ASSERT_TRUE(stranger.waitFor("accepted\n"));
    EXPECT_EQ(platform::SocketOwners().serverOwner(connection.server, connection.client),
              zavivede::testing::StrangerService::kUid);
  }
}

TEST(SocketOwner, ASocketItsProcessClosedIsNobodys) {
  auto listener = LoopbackListener::on(AF_INET);
  ASSERT_TRUE(listener);
  listener->connectOwn();
  auto [peer, ours] = listener->accept();
  ASSERT_EQ(platform::tcpSocketOwner(peer, ours), ::geteuid());
  // Closed by its process while we keep ours, the peer's socket waits for
  // our end in the kernel alone, where it would pass for root's.
  listener->closeClient();
  Result<uid_t> last;
  EXPECT_TRUE(zavivede::testing::eventually([&] {
    last = platform::tcpSocketOwner(peer, ours);
    return !last;
  })) << "still owned by uid " << *last;
  if (!last) {
    EXPECT_NE(last.error().message.find("held by no process"), std::string::npos) << last.error().message;
  }
}

TEST(SocketOwner, QuestionsThatNameNoSocketAreErrors) {
  struct Case {
    platform::TcpEnd self, other;
    std::string said;
  } cases[] = {
      // Port 1 of loopback is nobody's connection.
      {{"127.0.0.1", 1}, {"127.0.0.1", 2}, "no such socket"},
      {{"::1", 1}, {"::1", 2}, ""},  // no such socket, or no IPv6 at all: an error either way
      {{"localhost", 1}, {"127.0.0.1", 2}, "not a numeric address"},
      {{"127.0.0.1", 1}, {"", 2}, "not a numeric address"},
      {{"127.0.0.1", 1}, {"::1", 2}, "addresses of two families"},
  };
  platform::SocketOwners owners;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.self.address + " to " + c.other.address);
    auto owner = owners.owner(c.self, c.other);
    ASSERT_FALSE(owner) << *owner;
    EXPECT_NE(owner.error().message.find(c.said), std::string::npos) << owner.error().message;
    EXPECT_NE(owner.error().message.find(c.self.address + ":" + std::to_string(c.self.port)), std::string::npos);
  }
  // The socket kept after the errors still answers.
  auto listener = LoopbackListener::on(AF_INET);
  ASSERT_TRUE(listener);
  listener->connectOwn();
  auto [peer, ours] = listener->accept();
  EXPECT_EQ(owners.owner(peer, ours), ::geteuid());
}

}  // namespace
