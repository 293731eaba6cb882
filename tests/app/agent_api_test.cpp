// The local API of the real agent binary, over loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "runtime/build_config.h"
#include "http/server/reply.h"
#include "kit/sim/silent_server.h"
#include "kit/agent_process.h"
#include "kit/test_http.h"

using namespace zavivede::testing;

namespace {

class AgentApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent = new Agent();
    ASSERT_TRUE(agent->waitListening()) << agent->process().out() << agent->process().err();
  }
  static void TearDownTestSuite() {
    delete agent;
    agent = nullptr;
  }
  static Agent* agent;
  uint16_t port() const { return agent->port(); }
};

Agent* AgentApi::agent = nullptr;

TEST_F(AgentApi, PingAnswersWithTheCheckMark) {
  auto reply = httpGet(port(), "/ping");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "image/jpg");
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(reply.count("Access-Control-Allow-Methods"), 0u);
  EXPECT_EQ(reply.body.size(), 1010u);
  EXPECT_EQ(reply.body.substr(0, 3), "\xFF\xD8\xFF");
}

TEST_F(AgentApi, HomeAndHandshake) {
  auto home = httpGet(port(), "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "Welcome to the HomePage!\n");
  EXPECT_EQ(home.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(home.header("Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(agent->process().waitForOut("Endpoint Hit: homePage\n"));

  auto banner = httpGet(port(), "/handshake");
  EXPECT_EQ(banner.status, 200);
  EXPECT_EQ(banner.body, std::string("KX Crypto plugin, see ") + zavivede::build::productSiteUrl);
  EXPECT_EQ(banner.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(AgentApi, Preflight) {
  auto with = httpRequest(port(), {"OPTIONS", "/issue-certificate", {{"Access-Control-Request-Method", "POST"}}, ""});
  EXPECT_EQ(with.status, 204);
  EXPECT_EQ(with.header("Allow"), "OPTIONS, POST");
  EXPECT_EQ(with.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(with.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(with.body, "");

  auto without = httpRequest(port(), {"OPTIONS", "/issue-certificate", {}, ""});
  EXPECT_EQ(without.status, 204);
  EXPECT_EQ(without.header("Allow"), "OPTIONS, POST");
  EXPECT_FALSE(without.header("Access-Control-Allow-Origin"));

  auto empty = httpRequest(port(), {"OPTIONS", "/ping", {{"Access-Control-Request-Method", ""}}, ""});
  EXPECT_EQ(empty.status, 204);
  EXPECT_FALSE(empty.header("Access-Control-Allow-Origin"));

  auto unrouted = httpRequest(port(), {"OPTIONS", "/nothing", {{"Access-Control-Request-Method", "GET"}}, ""});
  EXPECT_EQ(unrouted.status, 404);
  EXPECT_EQ(unrouted.body, "404 page not found\n");
}

TEST_F(AgentApi, WrongMethodsAndUnknownPaths) {
  auto post = httpRequest(port(), {"GET", "/issue-certificate", {}, ""});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "OPTIONS, POST");
  EXPECT_EQ(post.body, "Method Not Allowed\n");
  EXPECT_EQ(post.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(post.header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(post.header("Access-Control-Allow-Origin"));

  auto head = httpRequest(port(), {"HEAD", "/ping", {}, ""});
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.header("Allow"), "GET, OPTIONS");

  auto missing = httpGet(port(), "/nothing/here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_FALSE(missing.header("Access-Control-Allow-Origin"));
}

TEST_F(AgentApi, Redirects) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/ping/", 301, "/ping"},
      {"GET", "/PING", 301, "/ping"},
      {"GET", "/PING/?a=1", 301, "/ping?a=1"},
      {"POST", "/Issue-Certificate", 307, "/issue-certificate"},
      {"GET", "/list-tabela-de-preco", 301, "/list-tabela-de-preco/"},
      {"GET", "/list-tabela-de-preco/12/", 301, "/list-tabela-de-preco/12"},
  };
  for (const auto& c : cases) {
    auto reply = httpRequest(port(), {c.method, c.target, {}, ""});
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.header("Location"), c.location) << c.target;
    EXPECT_FALSE(reply.header("Access-Control-Allow-Origin"));
  }
}

TEST_F(AgentApi, OneConnectionServesManyRequests) {
  TestConnection connection(port());
  for (int i = 0; i < 20; ++i) {
    auto reply = connection.send({"GET", i % 2 ? "/ping" : "/handshake", {}, ""});
    EXPECT_EQ(reply.status, 200);
  }
}

TEST_F(AgentApi, BadRequestsNeverStopTheServer) {
  for (std::string raw : {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n",
                          "GET /%00/.. HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "\r\n\r\n\r\n"}) {
    rawExchange(port(), raw, std::chrono::milliseconds(500));
  }
  EXPECT_EQ(httpGet(port(), "/ping").status, 200);
}

}  // namespace

namespace {

// The executable is the whole agent: copied alone into an empty folder, it
// still answers the routes that act for the user.
TEST(AgentAlone, NeedsNothingBesideItsExecutable) {
  TempDir folder;
  std::string copy = folder.path() + "/zavivede";
  std::filesystem::copy_file(ZV_AGENT_BINARY, copy);
  uint16_t port = reservePort();
  ProcessOptions options;
  options.program = copy;
  options.workingDirectory = folder.path();
  options.env = {"HOME=" + folder.path(), "PATH=/usr/bin:/bin", "KX_VIRODI_API_PORT=" + std::to_string(port)};
  ChildProcess agent(options);
  for (int i = 0; i < 2000 && !isListening(port); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(isListening(port)) << agent.err();

  auto reply = httpRequest(port, TestRequest{"POST", "/issue-certificate", {}, "{"});
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("Error on request (REST API) parse"), std::string::npos) << reply.body;
  EXPECT_EQ(httpGet(port, "/ping").status, 200);
}

// `zavivede | head -c 5`: once nobody reads its standard output, writing a
// progress line fails, and the agent goes on.
TEST(AgentWithClosedOutput, GoesOnServing) {
  uint16_t port = reservePort();
  TempDir home;
  ProcessOptions options;
  options.program = ZV_AGENT_BINARY;
  options.workingDirectory = home.path();
  options.env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "KX_VIRODI_API_PORT=" + std::to_string(port)};
  options.closedOutput = true;
  ChildProcess agent(options);
  for (int i = 0; i < 2000 && !isListening(port); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(isListening(port)) << agent.err();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(httpGet(port, "/").status, 200);
  EXPECT_EQ(httpGet(port, "/ping").status, 200);
  EXPECT_TRUE(agent.running());
}

// Requests that hold their workers (a remote service that never answers)
// while the process may not grow: starting more workers fails, and that
// failure costs only the wait of the requests behind them, never the agent.
TEST(AgentUnderAMemoryLimit, AFailedWorkerStartIsNotTheEnd) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#endif
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reserves more address space than the limit leaves";
#endif
  uint16_t port = reservePort();
  TempDir home;
  ProcessOptions options;
  options.program = "/usr/bin/prlimit";
  // The agent takes some 260 MB of address space with its services loaded;
  // each worker's stack takes 8 MB more, and its heap up to 64 MB when the
  // allocator gives it an arena of its own, which depends on timing: enough
  // requests wait that the stacks alone pass the limit.
  options.args = {"--as=700000000", "--", ZV_AGENT_BINARY};
  options.workingDirectory = home.path();
  options.env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "KX_VIRODI_API_PORT=" + std::to_string(port)};
  ChildProcess agent(options);
  for (int i = 0; i < 2000 && !isListening(port); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(isListening(port)) << agent.err();

  zavivede::sim::SilentServer silent;
  const std::string body = R"({"Username":"AAAAAAAAAAAAAAAA","Password":"p","BaseUrl":")" + silent.baseUrl() + "\"}";
  std::vector<std::unique_ptr<TestConnection>> stalled;
  for (int i = 0; i < 120; ++i) {
    stalled.push_back(std::make_unique<TestConnection>(port));
    stalled.back()->sendRaw("POST /issue-certificate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  EXPECT_TRUE(agent.waitForErr("http: cannot start a worker")) << agent.err();
  EXPECT_EQ(httpGet(port, "/ping").status, 200);
  EXPECT_TRUE(agent.running());
}

}  // namespace
