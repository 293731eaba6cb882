// What a page can do to hold the agent's workers, in process with the real
// route table: callers who leave while a remote service keeps them waiting,
// callers waiting on another step of the same request code, stalled bodies,
// and calls from origins that may not call. None of it keeps a signing route
// from answering.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/route_table.h"
#include "http/server/http_server.h"
#include "platform/identity/memory_identity_store.h"
#include "kit/sim/signing_service.h"
#include "kit/sim/sim_server.h"
#include "kit/sim/silent_server.h"
#include "kit/in_process_agent.h"
#include "kit/test_http.h"

using namespace zavivede;
using namespace zavivede::testing;
using namespace std::chrono_literals;

namespace {

// The workers issuance steps may hold at once, of the server's whole bound.
constexpr size_t kWorkers = workerShare(SitePurpose::Issuance);
constexpr size_t kCallers = 300;
const std::string kPassword = "senha-do-pedido-secreta";
const std::string kLeft = "abandoned: the caller left before the step ended";
// A caller whose request is read only after it closed its socket is refused
// at the door: the kernel no longer names the socket's user.
const std::string kLeftBeforeRead = "issueCertificatePage: refused a call from 127.0.0.1:";
const std::string kUserUnknown = "whose user could not be learned";

// The one line each caller who left leaves, whenever it left.
size_t departures(const std::string& err) {
  size_t left = 0, refused = 0, unknown = 0;
  for (size_t at = err.find(kLeft); at != std::string::npos; at = err.find(kLeft, at + 1)) ++left;
  for (size_t at = err.find(kLeftBeforeRead); at != std::string::npos; at = err.find(kLeftBeforeRead, at + 1)) {
    ++refused;
    size_t end = err.find('\n', at);
    if (err.substr(at, end - at).find(kUserUnknown) != std::string::npos) ++unknown;
  }
  EXPECT_EQ(refused, unknown) << "a caller was refused for another reason";
  return left + unknown;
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
    // DEV is the signing service that never answers.
    context.signingUrls = SigningUrls{signing.baseUrl(), silent.baseUrl(), signing.baseUrl(), signing.baseUrl()};
    agent.start(context);
  }

  // An issuance step whose pool lookup goes to the service that never
  // answers; the connection stays open until the returned one goes.
  std::unique_ptr<TestConnection> issuance(const std::string& code, const std::string& origin = "") {
    std::string body = fmt::format(R"({{"Username":"{}","Password":"{}","BaseUrl":"{}"}})", code, kPassword,
                                   silent.baseUrl());
    auto caller = std::make_unique<TestConnection>(agent.port());
    std::string head = "POST /issue-certificate HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!origin.empty()) head += "Origin: " + origin + "\r\n";
    caller->sendRaw(head + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body);
    return caller;
  }

  // The signing route answers: a worker was free for it.
  void expectSigningAnswers(const std::string& origin = "") {
    TestConnection caller(agent.port());
    std::string head = "GET /list-certificates/PROD/session HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!origin.empty()) head += "Origin: " + origin + "\r\n";
    caller.sendRaw(head + "\r\n");
    std::string answer = caller.readRaw("\r\n\r\n", 60s);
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
  std::vector<std::unique_ptr<TestConnection>> callers;
  for (size_t i = 0; i < kWorkers; ++i) callers.push_back(issuance(fmt::format("DEPARTED{:08}", i)));
  // Every issuance worker waits on the silent service. The callers past them
  // wait their turn, and are the first to leave.
  ASSERT_TRUE(silent.waitForAccepted(kWorkers));
  std::vector<std::unique_ptr<TestConnection>> waiting;
  for (size_t i = kWorkers; i < kCallers; ++i) waiting.push_back(issuance(fmt::format("DEPARTED{:08}", i)));
  waiting.clear();
  callers.clear();
  // Each transfer is given up...
  ASSERT_TRUE(silent.waitForClosed(kWorkers));
  // ...the workers are free again: a step whose caller stays, in line after
  // those who left, reaches the service...
  auto stays = issuance("STAYS00000000000");
  ASSERT_TRUE(silent.waitForAccepted(kWorkers + 1));
  // ...and a signing route answers.
  expectSigningAnswers();
  stays->close();
  ASSERT_TRUE(silent.waitForClosed(kWorkers + 1));

  agent.stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  // One line each, and nothing else of theirs.
  EXPECT_EQ(departures(err), kCallers + 1) << err.substr(0, 2000);
  // Those whose turn came after they left never called the service.
  EXPECT_EQ(silent.accepted(), kWorkers + 1);
  EXPECT_EQ(occurrences(err, "REQUEST: "), 0u);
  EXPECT_EQ(err.find(kPassword), std::string::npos);
}

TEST_F(HeldWorkers, CallersWaitingOnAnotherStepOfTheirCodeLeaveToo) {
  start();
  ::testing::internal::CaptureStderr();
  const std::string code = "ONECODEFORALL000";
  // One step holds the code's lock while the service keeps it waiting; its
  // caller stays.
  auto holder = issuance(code);
  ASSERT_TRUE(silent.waitForAccepted(1));
  std::vector<std::unique_ptr<TestConnection>> callers;
  for (size_t i = 1; i < kCallers; ++i) callers.push_back(issuance(code));
  callers.clear();
  // Nobody waits on the lock for a caller who has gone: a step of another
  // code, in line after them, reaches the service.
  auto another = issuance("ANOTHERCODE00000");
  ASSERT_TRUE(silent.waitForAccepted(2));
  expectSigningAnswers();
  EXPECT_EQ(silent.closedByPeer(), 0u);

  // The step whose caller stayed was waited for all along.
  holder->close();
  another->close();
  ASSERT_TRUE(silent.waitForClosed(2));
  agent.stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(departures(err), kCallers + 1) << err.substr(0, 2000);
  EXPECT_EQ(err.find(kPassword), std::string::npos);
}

// Every route whose answer is for its page lets its worker go when its
// caller leaves: the business system's calls are cut off as the
// registration authority's are.
TEST_F(HeldWorkers, BusinessCallsOfCallersWhoLeaveAreCutOff) {
  start({"KX_SH_APP_FULL=" + silent.baseUrl(), "KX_SH_APP=acme", "KX_SH_ID=loja-7", "KX_SH_KEY=k3y-of-the-store",
         "KX_API_BEARER=tok-REST-5a7f"});
  const std::string record = R"({"codigo":"AG-1","descricao":"Agencia"})";
  const std::vector<std::string> calls = {
      "GET /list-tabela-de-preco/12345678909 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /check-request-certificate?pedido=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      fmt::format("POST /send-costumer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}", record.size(), record),
      "POST /request-certificate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}",
  };
  std::vector<std::unique_ptr<TestConnection>> callers;
  for (const std::string& call : calls) {
    callers.push_back(std::make_unique<TestConnection>(agent.port()));
    callers.back()->sendRaw(call);
    ASSERT_TRUE(silent.waitForAccepted(callers.size())) << call;
  }
  callers.clear();
  // Every transfer is given up, although the service never answers.
  ASSERT_TRUE(silent.waitForClosed(calls.size()));
  EXPECT_EQ(silent.accepted(), calls.size());
  expectSigningAnswers();
}

// A signing exchange serves the signing service more than its page: it goes
// on when the page leaves, but a service that never answers still frees the
// worker once the time it is given after the page left has run out.
TEST_F(HeldWorkers, SigningCallsOutliveTheirCallersOnlyForTheirTime) {
  context.serviceWorkAfterPageLeft = std::chrono::milliseconds(200);
  start();
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> calls = {
      "GET /list-certificates/DEV/session-one HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /oauth-token/DEV/session-two HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /run-sync-transaction/DEV/session-three/token HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
  };
  std::vector<std::unique_ptr<TestConnection>> callers;
  for (const std::string& call : calls) {
    callers.push_back(std::make_unique<TestConnection>(agent.port()));
    callers.back()->sendRaw(call);
    ASSERT_TRUE(silent.waitForAccepted(callers.size())) << call;
  }
  callers.clear();
  ASSERT_TRUE(silent.waitForClosed(calls.size()));
  EXPECT_EQ(silent.accepted(), calls.size());
  expectSigningAnswers();
  agent.stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(err, ": dropped: the caller has gone\n"), calls.size()) << err.substr(0, 2000);
  EXPECT_EQ(err.find("session-"), std::string::npos) << "a session is a credential";
}

// A page that opens hundreds of signing transactions and leaves, while the
// signing service hangs, holds the signing share of the workers at most:
// a price table and an issuance step are answered at once all the while.
// Of the exchanges that go on for the service once their pages left, only a
// bounded number do; the others are cut as an issuance step is, so a page
// that stays can sign again at once too.
TEST_F(HeldWorkers, AFloodOfSigningRequestsThatLeaveStarvesNoOtherFamily) {
  constexpr size_t kSigningWorkers = workerShare(SitePurpose::Signing);
  const size_t goOn = context.serviceWorkAfterPageLeftAtOnce;
  ASSERT_LT(goOn, kSigningWorkers);
  sim::SimServer quick;
  quick.otherwise([](const sim::SimRequest&) { return sim::SimReply::json("[]"); });
  auto hung = std::make_unique<sim::SilentServer>();
  context.fixedEnvironment = Environment({"KX_FILE_STORAGE_PATH=" + ::testing::TempDir(),
                                          "KX_SH_APP_FULL=" + quick.baseUrl(), "KX_API_BEARER=tok-REST-5a7f"});
  context.signingUrls = SigningUrls{signing.baseUrl(), hung->baseUrl(), signing.baseUrl(), signing.baseUrl()};
  agent.start(context);
  // Answered, whatever they say: the business system and the registration
  // authority answer at once.
  auto expectOthersAnswered = [&] {
    TestConnection tables(agent.port());
    tables.sendRaw("GET /list-tabela-de-preco/12345678909 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(tables.readRaw("\r\n\r\n", 60s).starts_with("HTTP/1.1 200 OK\r\n"));
    TestConnection step(agent.port());
    std::string body = fmt::format(R"({{"Username":"FLOODED000000000","Password":"{}","BaseUrl":"{}"}})", kPassword,
                                   quick.baseUrl());
    step.sendRaw(fmt::format("POST /issue-certificate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Content-Length: {}\r\n\r\n{}",
                             body.size(), body));
    std::string answer = step.readRaw(std::nullopt, 60s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.substr(0, 200);
    EXPECT_NE(answer.find("{\"code\":0,"), std::string::npos) << answer.substr(0, 400);
  };

  ::testing::internal::CaptureStderr();
  std::vector<std::unique_ptr<TestConnection>> pages;
  for (size_t i = 0; i < kCallers; ++i) {
    pages.push_back(std::make_unique<TestConnection>(agent.port()));
    pages.back()->sendRaw(
        fmt::format("GET /run-sync-transaction/DEV/session-{}/t HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", i));
  }
  // Every signing worker waits on the hung service, the other pages wait
  // their turn; the other families have all of theirs.
  ASSERT_TRUE(hung->waitForAccepted(kSigningWorkers));
  expectOthersAnswered();

  pages.clear();
  // Past the bound, the exchanges whose pages left are given up...
  ASSERT_TRUE(hung->waitForClosed(kSigningWorkers - goOn));
  // ...so a signing page that stays is served, besides the others.
  expectSigningAnswers();
  expectOthersAnswered();
  // Those within the bound go on for the service; those whose turn came
  // after their pages left never called it.
  EXPECT_EQ(hung->closedByPeer(), kSigningWorkers - goOn);
  EXPECT_EQ(hung->accepted(), kSigningWorkers);

  // The service goes, and with it what still waited on it.
  hung.reset();
  agent.stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("session-"), std::string::npos) << "a session is a credential";
}

TEST_F(HeldWorkers, StalledBodiesNeverHoldAWorker) {
  start();
  std::vector<std::unique_ptr<TestConnection>> stalled;
  for (size_t i = 0; i < kWorkers; ++i) {
    stalled.push_back(std::make_unique<TestConnection>(agent.port()));
    // Ten bytes announced, none sent. The continue says the agent has begun
    // to read the body.
    stalled.back()->sendRaw(
        "POST /issue-certificate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  }
  for (auto& caller : stalled) ASSERT_EQ(caller->readRaw("\r\n\r\n", 60s), "HTTP/1.1 100 Continue\r\n\r\n");
  expectSigningAnswers();
}

TEST_F(HeldWorkers, ASiteNobodyAllowedIsRefusedWithoutItsBodyOrAWorker) {
  const std::string listed = "https://app.example";
  start({"KX_ALLOWED_ORIGINS=" + listed});
  std::vector<std::unique_ptr<TestConnection>> callers;
  for (size_t i = 0; i < kWorkers; ++i) callers.push_back(issuance(fmt::format("LISTEDCALLER{:04}", i), listed));
  // Every issuance worker is busy.
  ASSERT_TRUE(silent.waitForAccepted(kWorkers));

  // A body announced and never sent, from a site nobody allowed (and this
  // agent has no desktop to ask on).
  TestConnection refused(agent.port());
  refused.sendRaw(
      "POST /issue-certificate HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\nContent-Length: 10\r\n\r\n");
  std::string answer = refused.readRaw("evil.example\n", 60s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n403 Forbidden: the agent cannot ask the user about this site; to allow it, "
                               "run: zavivede --allow https://evil.example\n"))
      << answer;

  callers.clear();
  ASSERT_TRUE(silent.waitForClosed(kWorkers));
  expectSigningAnswers(listed);
  EXPECT_EQ(silent.accepted(), kWorkers);
}

}  // namespace
