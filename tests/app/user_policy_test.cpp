// Only the processes of the user who runs the agent reach the routes that act
// for the user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "app/user_policy.h"
#include "platform/identity/memory_identity_store.h"
#include "platform/socket_owner.h"
#include "kit/sim/signing_service.h"
#include "kit/agent_process.h"
#include "base/translation.h"
#include "kit/in_process_agent.h"
#include "kit/locales.h"
#include "kit/test_http.h"

using namespace zavivede;
using namespace zavivede::testing;

namespace {

// The whole body of a refusal, line feed included. Tests compare it byte for byte, both for a
// known stranger and for a peer whose user is unknown: the page reads the same words in either
// case, and only the log tells them apart.
constexpr std::string_view kStrangerRefused = "403 Forbidden: this agent serves only the user who runs it\n";

// The replies in a stream of answers to pipelined requests, each framed by
// its Content-Length (none: no body).
std::vector<TestReply> parseReplies(std::string_view stream) {
  // Each turn takes one reply off the front of the stream. An incomplete head, or bytes that do
  // not start a reply, end the loop, so the caller must check how many replies came back.
  std::vector<TestReply> replies;
  while (!stream.empty()) {
    size_t headEnd = stream.find("\r\n\r\n");
    if (headEnd == std::string_view::npos || !stream.starts_with("HTTP/1.1 ")) break;
    TestReply reply;
    // The status follows the nine characters of "HTTP/1.1 ": in "HTTP/1.1 403 Forbidden" the three
    // characters from index 9 are "403".
    reply.status = std::stoi(std::string(stream.substr(9, 3)));
    std::string_view head = stream.substr(0, headEnd);
    size_t length = 0;
    // Starts at the line feed that ends the status line, so that line is not read as a header. The
    // head stops before the blank line, so the last header has no line end after it and runs to
    // the end of the head.
    for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
      size_t next = head.find("\r\n", at + 2);
      std::string_view line = head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
      size_t colon = line.find(':');
      // Expects "Name: value" with one space after the colon, and the length is found only under
      // this exact spelling of Content-Length.
      std::string name(line.substr(0, colon)), value(line.substr(colon + 2));
      if (name == "Content-Length") length = std::stoul(value);
      reply.headers.emplace_back(name, value);
      at = next;
    }
    reply.body = std::string(stream.substr(headEnd + 4, length));
    replies.push_back(std::move(reply));
    // A body cut short leaves fewer bytes than its Content-Length promises; the smaller of the two
    // keeps the view from being moved past its end.
    stream.remove_prefix(std::min(stream.size(), headEnd + 4 + length));
  }
  return replies;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t countOf(const std::string& text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Runs the agent inside the test process, against a simulated signing service, and counts the
// lookups of a peer's user. The agent is declared last and so destroyed first, while the counter
// and the simulator its calls use still exist.
class UserPolicy : public ::testing::Test {
 protected:
  // Serves the routes with the kernel's lookup, counted; `lookup` stands in
  // for the kernel when given.
  void start(platform::SocketOwnerLookup lookup = {}) {
    if (!lookup) {
      // Copies of this function share one SocketOwners through the pointer.
      lookup = [kernel = std::make_shared<platform::SocketOwners>()](const platform::TcpEnd& self,
                                                                      const platform::TcpEnd& other) {
        return kernel->owner(self, other);
      };
    }
    // Counted before the lookup is made, so one that fails counts as well. The context must be
    // complete before the agent is started with it.
    context.peerOwner = [this, lookup](const platform::TcpEnd& self, const platform::TcpEnd& other) {
      ++lookups;
      return lookup(self, other);
    };
    // Every address leads to the simulator, so its list of requests shows whether a refused call
    // went any further.
    context.signingUrls = SigningUrls{sim.baseUrl(), sim.baseUrl(), sim.baseUrl(), sim.baseUrl()};
    agent.start(context);
  }

  sim::SigningServiceSim sim;
  Context context;
  std::atomic<int> lookups = 0;
  InProcessAgent agent;
};

TEST_F(UserPolicy, AnotherUsersProgramGetsOnlyWhatIsOpenToEveryPage) {
  if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs root";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "a client of another user needs setpriv";
  start();
  // One connection, its requests one after the other, as a browser sends them.
  const std::string requests =
      "GET /list-certificates/LOCAL/session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /handshake HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "OPTIONS /run-sync-transaction/LOCAL/session/token HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Origin: https://page.example\r\nAccess-Control-Request-Method: GET\r\n\r\n"
      "GET /run-sync-transaction/LOCAL/session/token HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Origin: https://page.example\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ProcessOptions options;
  options.program = "/usr/bin/setpriv";
  // The helper gives up root before it connects, so the agent, running as uid 0, meets a peer of
  // uid 65534.
  options.args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                  std::string(ZV_TEST_HELPERS_DIR) + "/http_exchange", std::to_string(agent.port()), requests};
  options.env = {"PATH=/usr/bin:/bin"};
  ::testing::internal::CaptureStderr();
  ChildProcess stranger(options);
  auto exited = stranger.waitExit(std::chrono::seconds(30));
  // Ends the capture before the first assertion that can leave the test, so a failure does not
  // leave standard error captured.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(exited, 0) << stranger.err();

  auto replies = parseReplies(stranger.out());
  // Must hold before the loop below, which uses the index of a reply to read the five expected
  // ones.
  ASSERT_EQ(replies.size(), 5u) << stranger.out();
  // In the order of the requests. The preflight for run-sync-transaction is answered with 204,
  // while the GET of the same route is refused; without a body here, the loop checks the status
  // alone.
  struct Expected {
    int status;
    std::optional<std::string> body;
  } expected[] = {
      {403, std::string(kStrangerRefused)}, {200, std::nullopt}, {204, std::nullopt},
      {403, std::string(kStrangerRefused)}, {200, std::nullopt},
  };
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].status, expected[i].status);
    if (expected[i].body) {
      EXPECT_EQ(replies[i].body, *expected[i].body);
    }
  }
  EXPECT_EQ(replies[1].body.substr(0, 16), "KX Crypto plugin");
  EXPECT_EQ(replies[4].body.size(), 1010u);
  // A refusal names the stranger once per refused request; the connection's
  // peer was looked up once; nothing reached the signing service.
  EXPECT_EQ(countOf(err, "by uid 65534: the agent serves only uid 0"), 2u) << err;
  EXPECT_EQ(countOf(err, "listCertificatesPage: refused a call from 127.0.0.1:"), 1u) << err;
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(UserPolicy, TheUsersOwnProgramsAreServedAndLookedUpOncePerConnection) {
  start();
  TestConnection connection(agent.port());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(connection.send({"GET", "/list-certificates/LOCAL/session", {}, ""}).status, 200);
  }
  // Three requests on one connection cost one lookup, and each of them still reached the signing
  // service.
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(sim.requests().size(), 3u);
  // The open routes never ask.
  EXPECT_EQ(httpGet(agent.port(), "/ping").status, 200);
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(httpGet(agent.port(), "/list-certificates/LOCAL/session").status, 200);
  // httpGet comes on a connection of its own, so the answer kept for the first one does not serve
  // it and the count goes from 1 to 2.
  EXPECT_EQ(lookups.load(), 2);
}

TEST_F(UserPolicy, APeerWhoseUserCannotBeLearnedIsRefusedAndAskedAgain) {
  start([](const platform::TcpEnd&, const platform::TcpEnd&) -> Result<uid_t> {
    return fail("looking up the owner of the socket: no such socket");
  });
  ::testing::internal::CaptureStderr();
  TestConnection connection(agent.port());
  for (const char* target : {"/oauth-token/LOCAL/session", "/list-certificates/LOCAL/session"}) {
    auto reply = connection.send({"GET", target, {}, ""});
    EXPECT_EQ(reply.status, 403) << target;
    EXPECT_EQ(reply.body, kStrangerRefused) << target;
    // The refusal carries the CORS header too; without it a browser would hide the reply from the
    // page's script.
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*") << target;
  }
  // Served though no lookup can succeed here, and the count of 2 below shows that it asked for
  // none.
  EXPECT_EQ(connection.send({"GET", "/handshake", {}, ""}).status, 200);
  connection.close();
  agent.stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  // A failed lookup is not kept: a second request asks again.
  EXPECT_EQ(lookups.load(), 2);
  EXPECT_EQ(countOf(err, "whose user could not be learned: looking up the owner of the socket: no such socket"),
            2u)
      << err;
  // With no user learned there is no uid to name, so the log uses its other wording.
  EXPECT_EQ(countOf(err, "by uid"), 0u) << err;
  EXPECT_TRUE(sim.requests().empty());
}

// The sentence a refused page reads, and the log's line, are in the user's
// language; the status line's words are HTTP's.
TEST_F(UserPolicy, TheRefusalIsInTheUsersLanguage) {
  if (!isLocaleInstalled("pt_BR.UTF-8")) GTEST_SKIP() << "pt_BR.UTF-8 is not installed (scripts/deps.sh makes it)";
  struct Case {
    std::string locale;
    std::string body;
    std::string logged;
  };
  const Case cases[] = {
      {"C", std::string(kStrangerRefused), "whose user could not be learned: no such socket"},
      {"pt_BR.UTF-8", "403 Forbidden: este agente atende apenas o usuário que o executa\n",
       "recusada, pois não foi possível saber o usuário: no such socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    // Chosen while no thread of the agent looks a text up.
    useLanguage(ZV_CATALOGUE_DIR, c.locale);
    // The second round starts the same agent again after the stop below, with the lookup set anew
    // in the context.
    start([](const platform::TcpEnd&, const platform::TcpEnd&) -> Result<uid_t> { return fail("no such socket"); });
    ::testing::internal::CaptureStderr();
    auto reply = httpGet(agent.port(), "/list-certificates/LOCAL/session");
    agent.stop();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Back to English only once the agent has stopped, and before the checks, so later tests do
    // not inherit Portuguese.
    useLanguage("", "C");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(countOf(err, c.logged), 1u) << err;
  }
}

// The lookup sees the connection from the peer's side: the agent's local port 10000 arrives as the
// other end, and the peer's port 40000 as self, because the socket whose owner is wanted is the
// peer's.
TEST(PeerUser, IsLearnedOnceAndOnlyForARealConnection) {
  int asked = 0;
  platform::SocketOwnerLookup lookup = [&](const platform::TcpEnd& self, const platform::TcpEnd& other) {
    ++asked;
    EXPECT_EQ(self.address, "127.0.0.1");
    EXPECT_EQ(self.port, 40000);
    EXPECT_EQ(other.port, 10000);
    return Result<uid_t>(1234);
  };
  http::Request request;
  // A request without a connection has no user, and the lookup is not even called.
  EXPECT_FALSE(peerUser(request, lookup));
  EXPECT_EQ(asked, 0);
  http::ConnectionFacts connection{.local = {"127.0.0.1", 10000}, .peer = {"127.0.0.1", 40000}};
  request.connection = &connection;
  EXPECT_EQ(peerUser(request, lookup), uid_t{1234});
  // A new request on the same connection gets the kept answer: it belongs to the connection, not
  // to the request.
  http::Request next;
  next.connection = &connection;
  EXPECT_EQ(peerUser(next, lookup), uid_t{1234});
  EXPECT_EQ(asked, 1);
}

}  // namespace
