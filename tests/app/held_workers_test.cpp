// What a page can do to hold the agent's workers, in process with the real
// route table: callers who leave while a remote service keeps them waiting,
// callers waiting on another step of the same request code, stalled bodies,
// and calls from origins that may not call. None of it keeps a signing route
// from answering.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "base/file_descriptor.h"
#include "http/http_server.h"
#include "platform/identity/memory_identity_store.h"
#include "sim/signing_service.h"
#include "sim/silent_server.h"
#include "support/in_process_agent.h"
#include "support/test_http.h"

using namespace zavivede;
using namespace zavivede::testing;
using namespace std::chrono_literals;

namespace {

constexpr size_t kWorkers = http::HttpServer::kMaxWorkers;
constexpr size_t kCallers = 300;
const std::string kPassword = "senha-do-pedido-secreta";
const std::string kLeft = "abandoned: the caller left before the step ended";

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

// Reads until `wanted` has come, the connection ends or the guard runs out.
std::string readUntil(int fd, std::string_view wanted, std::chrono::milliseconds guard = 60s) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + guard;
  while (got.find(wanted) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

size_t occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class HeldWorkers : public ::testing::Test {
 protected:
  void start(std::vector<std::string> env = {}) {
    env.push_back("KX_FILE_STORAGE_PATH=" + ::testing::TempDir());
    context.fixedEnvironment = Environment(std::move(env));
    context.signingUrls = SigningUrls{signing.baseUrl(), signing.baseUrl(), signing.baseUrl(), signing.baseUrl()};
    context.identities = std::make_shared<platform::MemoryIdentityStore>();
    agent.start(context);
  }

  // An issuance step whose pool lookup goes to the service that never
  // answers; the connection stays open until the returned owner goes.
  FileDescriptor issuance(const std::string& code, const std::string& origin = "") {
    std::string body = fmt::format(R"({{"Username":"{}","Password":"{}","BaseUrl":"{}"}})", code, kPassword,
                                   silent.baseUrl());
    FileDescriptor fd = connectTo(agent.port());
    std::string head = "POST /issue-certificate HTTP/1.1\r\nHost: x\r\n";
    if (!origin.empty()) head += "Origin: " + origin + "\r\n";
    sendAll(fd.get(), head + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body);
    return fd;
  }

  // The signing route answers: a worker was free for it.
  void expectSigningAnswers(const std::string& origin = "") {
    FileDescriptor fd = connectTo(agent.port());
    std::string head = "GET /list-certificates/PROD/session HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!origin.empty()) head += "Origin: " + origin + "\r\n";
    sendAll(fd.get(), head + "\r\n");
    std::string answer = readUntil(fd.get(), "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 100);
  }

  sim::SilentServer silent;
  sim::SigningServiceSim signing;
  Context context;
  InProcessAgent agent;
};

TEST_F(HeldWorkers, CallersWhoLeaveWhileTheServiceIsSilentFreeTheirWorkers) {
  start();
  ::testing::internal::CaptureStderr();
  std::vector<FileDescriptor> callers;
  for (size_t i = 0; i < kWorkers; ++i) callers.push_back(issuance(fmt::format("DEPARTED{:08}", i)));
  // Every worker waits on the silent service. The callers past them wait
  // their turn, and are the first to leave.
  ASSERT_TRUE(silent.waitForAccepted(kWorkers));
  std::vector<FileDescriptor> waiting;
  for (size_t i = kWorkers; i < kCallers; ++i) waiting.push_back(issuance(fmt::format("DEPARTED{:08}", i)));
  waiting.clear();
  callers.clear();
  // Each transfer is given up...
  ASSERT_TRUE(silent.waitForClosed(kWorkers));
  // ...and a signing route answers.
  expectSigningAnswers();

  agent.stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  // One line each, and nothing else of theirs.
  EXPECT_EQ(occurrences(err, kLeft), kCallers) << err.substr(0, 2000);
  // Those whose turn came after they left never called the service.
  EXPECT_EQ(silent.accepted(), kWorkers);
  EXPECT_EQ(occurrences(err, "REQUEST: "), 0u);
  EXPECT_EQ(err.find(kPassword), std::string::npos);
}

TEST_F(HeldWorkers, CallersWaitingOnAnotherStepOfTheirCodeLeaveToo) {
  start();
  ::testing::internal::CaptureStderr();
  const std::string code = "ONECODEFORALL000";
  // One step holds the code's lock while the service keeps it waiting; its
  // caller stays.
  FileDescriptor holder = issuance(code);
  ASSERT_TRUE(silent.waitForAccepted(1));
  std::vector<FileDescriptor> callers;
  for (size_t i = 1; i < kCallers; ++i) callers.push_back(issuance(code));
  callers.clear();
  // Nobody waits on the lock for a caller who has gone.
  expectSigningAnswers();
  EXPECT_EQ(silent.accepted(), 1u);
  EXPECT_EQ(silent.closedByPeer(), 0u);

  // The step whose caller stayed was waited for all along.
  holder.reset();
  ASSERT_TRUE(silent.waitForClosed(1));
  agent.stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(err, kLeft), kCallers) << err.substr(0, 2000);
  EXPECT_EQ(err.find(kPassword), std::string::npos);
}

TEST_F(HeldWorkers, StalledBodiesNeverHoldAWorker) {
  start();
  std::vector<FileDescriptor> stalled;
  for (size_t i = 0; i < kWorkers; ++i) {
    stalled.push_back(connectTo(agent.port()));
    // Ten bytes announced, none sent. The continue says the agent has begun
    // to read the body.
    sendAll(stalled.back().get(),
            "POST /issue-certificate HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  }
  for (auto& fd : stalled) ASSERT_EQ(readUntil(fd.get(), "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  expectSigningAnswers();
}

TEST_F(HeldWorkers, AnUnlistedOriginIsRefusedWithoutItsBodyOrAWorker) {
  const std::string listed = "https://app.example";
  start({"KX_ALLOWED_ORIGINS=" + listed});
  std::vector<FileDescriptor> callers;
  for (size_t i = 0; i < kWorkers; ++i) callers.push_back(issuance(fmt::format("LISTEDCALLER{:04}", i), listed));
  // Every worker is busy.
  ASSERT_TRUE(silent.waitForAccepted(kWorkers));

  // A body announced and never sent, from an origin that may not call.
  FileDescriptor refused = connectTo(agent.port());
  sendAll(refused.get(),
          "POST /issue-certificate HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\nContent-Length: 10\r\n\r\n");
  std::string answer = readUntil(refused.get(), "this route\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n403 Forbidden: this origin may not call this route\n")) << answer;

  callers.clear();
  ASSERT_TRUE(silent.waitForClosed(kWorkers));
  expectSigningAnswers(listed);
  EXPECT_EQ(silent.accepted(), kWorkers);
}

}  // namespace
