// How the agent quits: "Sair", SIGINT, SIGTERM and SIGHUP let the requests on
// workers finish within the grace, cut what outlives it, join every thread
// and end with status 0 after the menu's texts. The real binary, and the
// agent in this process (to count its threads and to use a short grace).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/agent.h"
#include "menubar/headless_menu_bar.h"
#include "platform/identity/memory_identity_store.h"
#include "kit/sim/held_server.h"
#include "kit/sim/signing_service.h"
#include "kit/sim/silent_server.h"
#include "kit/agent_process.h"
#include "kit/eventually.h"
#include "kit/test_certs.h"
#include "kit/test_http.h"

using namespace zavivede;
namespace zt = zavivede::testing;
using namespace std::chrono_literals;

namespace {

const std::string kQuitTexts = "Requesting quit\nFinished quitting\n";

// The menu's texts in their order, "BY" last of all.
void expectQuitTexts(const std::string& out) {
  size_t requested = out.find(kQuitTexts);
  ASSERT_NE(requested, std::string::npos) << out;
  EXPECT_EQ(out.find("Requesting quit", requested + 1), std::string::npos) << "quit once: " << out;
  EXPECT_TRUE(out.ends_with("BY")) << out;
}

// The business system's variables, pointing at `baseUrl`.
std::vector<std::string> businessAt(const std::string& baseUrl) {
  return {"KX_SH_APP_FULL=" + baseUrl, "KX_SH_APP=acme", "KX_SH_ID=loja-7", "KX_SH_KEY=k3y-of-the-store",
          "KX_API_BEARER=tok-REST-5a7f"};
}

const std::string kPriceTables = "GET /list-tabela-de-preco/12345678909 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// ---- The real agent ----

TEST(AgentQuit, EverySignalOfTheEndQuitsAsSairDoes) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    zt::Agent agent;
    ASSERT_TRUE(agent.waitListening()) << agent.process().err();
    ASSERT_TRUE(agent.process().waitForOut("Enabling app...Done!"));
    agent.process().signal(sig);
    EXPECT_EQ(agent.process().waitExit(), 0) << agent.process().err();
    ASSERT_TRUE(agent.process().waitForOut("BY"));
    EXPECT_EQ(agent.process().out(), "Enabling app...Done!" + kQuitTexts + "BY");
    EXPECT_EQ(agent.process().err(), "");
  }
}

TEST(AgentQuit, ARequestInFlightIsAnsweredBeforeTheAgentEnds) {
  sim::HeldServer business(sim::SimReply::json(R"([{"tabela":"A"}])"));
  zt::AgentOptions options;
  options.env = businessAt(business.baseUrl());
  zt::Agent agent(options);
  ASSERT_TRUE(agent.waitListening()) << agent.process().err();
  zt::TestConnection page(agent.port());
  page.sendRaw(kPriceTables);
  ASSERT_TRUE(business.waitForHeld(1));

  agent.process().signal(SIGTERM);
  ASSERT_TRUE(agent.process().waitForOut(kQuitTexts));
  // No new caller is taken while the one in flight is waited for.
  EXPECT_TRUE(zt::eventually([&] { return !zt::isListening(agent.port()); }));
  EXPECT_TRUE(agent.process().running());
  business.release();

  std::string answer = page.readRaw();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with(R"([{"tabela":"A"}])")) << answer;
  EXPECT_EQ(agent.process().waitExit(), 0) << agent.process().err();
  ASSERT_TRUE(agent.process().waitForOut("BY"));
  expectQuitTexts(agent.process().out());
  EXPECT_EQ(agent.process().err().find("cut"), std::string::npos) << agent.process().err();
}

TEST(AgentQuit, ARequestHeldPastTheGraceIsCutAndTheAgentStillEndsWell) {
  sim::SilentServer business;
  zt::AgentOptions options;
  options.env = businessAt(business.baseUrl());
  zt::Agent agent(options);
  ASSERT_TRUE(agent.waitListening()) << agent.process().err();
  zt::TestConnection page(agent.port());
  page.sendRaw(kPriceTables);
  ASSERT_TRUE(business.waitForAccepted(1));

  agent.process().signal(SIGTERM);
  // The grace is 5 s; the remote call is ended after it...
  ASSERT_TRUE(business.waitForClosed(1, 30s));
  EXPECT_EQ(agent.process().waitExit(30s), 0) << agent.process().err();
  // ...and the page gets no answer, as a page that left would not.
  EXPECT_EQ(page.readRaw(), "");
  ASSERT_TRUE(agent.process().waitForOut("BY"));
  expectQuitTexts(agent.process().out());
  EXPECT_NE(agent.process().err().find("http: requests still running after 5000 ms are cut\n"), std::string::npos)
      << agent.process().err();
}

// ---- The agent in this process ----

class AgentInProcess : public ::testing::Test {
 protected:
  // Starts the agent on a thread of the test's own, as main runs it.
  void start(std::chrono::milliseconds grace, std::vector<std::string> env = {},
             std::function<void(Context&)> adjust = {}) {
    port_ = zt::reservePort();
    env.push_back("KX_VIRODI_API_PORT=" + std::to_string(port_));
    env.push_back("KX_FILE_STORAGE_PATH=" + storage_.path());
    Context context;
    context.fixedEnvironment = Environment(std::move(env));
    context.identities = &store_;
    if (adjust) adjust(context);
    zavivede::Agent::Options options;
    options.grace = grace;
    // The test process's own signals stay as they are.
    options.terminationSignals = false;
    options.menu.launchDir = home_.path() + "/autostart";
    options.menu.browserOpener = "true";
    agent_ = std::make_unique<zavivede::Agent>(std::make_unique<menubar::HeadlessMenuBar>(), std::move(context), options);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    status_ = std::async(std::launch::async, [this] { return agent_->run(); });
    ASSERT_TRUE(zt::eventually([&] { return zt::isListening(port_); }));
  }

  // Clicks "Sair" as the tray would, and waits for the agent's end.
  int quit() {
    std::shared_ptr<menubar::MenuItem> sair;
    EXPECT_TRUE(zt::eventually([&] { return (sair = agent_->menuBar().item("Sair")) != nullptr; }));
    EXPECT_TRUE(sair->click());
    int status = status_.get();
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return status;
  }

  zt::TempDir home_, storage_;
  uint16_t port_ = 0;
  // The test's store, lent to the agent; the agent makes the rest.
  platform::MemoryIdentityStore store_;
  std::unique_ptr<zavivede::Agent> agent_;
  std::future<int> status_;
  std::string out_, err_;
};

TEST_F(AgentInProcess, QuitJoinsEveryThreadTheAgentStarted) {
  const size_t before = zt::threadsOfThisProcess();
  start(5s);
  // A worker at work: a step refused at once.
  auto refused = zt::httpRequest(port_, {"POST", "/issue-certificate", {}, "{"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(zt::httpGet(port_, "/ping").status, 200);
  EXPECT_GT(zt::threadsOfThisProcess(), before);

  EXPECT_EQ(quit(), 0);
  expectQuitTexts(out_);
  agent_.reset();
  EXPECT_EQ(zt::threadsOfThisProcess(), before);
}

TEST_F(AgentInProcess, SairCutsAStepThatOutlivesTheGraceAsIfItsPageHadLeft) {
  sim::SilentServer registration;
  start(200ms);
  zt::TestConnection page(port_);
  std::string body = fmt::format(R"({{"Username":"QUITTINGCODE0001","Password":"senha","BaseUrl":"{}"}})",
                                 registration.baseUrl());
  page.sendRaw(fmt::format("POST /issue-certificate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                           body.size(), body));
  ASSERT_TRUE(registration.waitForAccepted(1));

  EXPECT_EQ(quit(), 0);
  // The step's call to the registration authority was ended.
  EXPECT_TRUE(registration.waitForClosed(1));
  EXPECT_EQ(page.readRaw(), "");
  expectQuitTexts(out_);
  EXPECT_NE(err_.find("http: requests still running after 200 ms are cut\n"), std::string::npos) << err_;
  EXPECT_NE(err_.find("abandoned: the caller left before the step ended"), std::string::npos) << err_;
}

TEST_F(AgentInProcess, ASigningTransactionInFlightIsSignedAndReturnedBeforeTheAgentEnds) {
  const auto identity = zt::makeCertificate("Ana Assinante", zt::TestKeyType::Rsa2048);
  // The transaction to sign is held until the test lets it go; the returned
  // one is answered at once.
  sim::SigningServiceSim signing;
  const size_t before = zt::threadsOfThisProcess();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::string documents;
  for (int i = 0; i < 12; ++i) {
    documents += fmt::format(R"({}{{"messageDigestRaw":"{:064x}"}})", i ? "," : "", 1000 + i);
  }
  const std::string transaction = fmt::format(
      R"({{"ID":"tx","action":"get-data","documents":[{}],"authData":{{"default_certificate":{{"cn":"Ana Assinante","alias":"{}"}}}}}})",
      documents, identity.alias);
  signing.server().on("POST", "/sign-info", [&](const sim::SimRequest& request) {
    if (request.body.find("get-data") == std::string::npos) return sim::SimReply::json(R"({"status":"ok"})");
    released.wait();
    return sim::SimReply::json(transaction);
  });
  store_.add({.certificateDer = identity.der, .key = identity.key});
  start(5s, {}, [&](Context& context) {
    context.signingUrls = SigningUrls{signing.baseUrl(), signing.baseUrl(), signing.baseUrl(), signing.baseUrl()};
  });

  auto page = std::async(std::launch::async, [this] { return zt::httpGet(port_, "/run-sync-transaction/PROD/s/t"); });
  ASSERT_TRUE(signing.server().waitForRequests(1));
  std::shared_ptr<menubar::MenuItem> sair;
  ASSERT_TRUE(zt::eventually([&] { return (sair = agent_->menuBar().item("Sair")) != nullptr; }));
  ASSERT_TRUE(sair->click());
  release.set_value();

  auto answer = page.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.size(), 1010u) << "the check-mark picture";
  EXPECT_EQ(status_.get(), 0);
  out_ = ::testing::internal::GetCapturedStdout();
  err_ = ::testing::internal::GetCapturedStderr();
  expectQuitTexts(out_);
  // The signed transaction went back before the agent ended.
  auto requests = signing.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("signatureRaw"), std::string::npos) << requests[1].body.substr(0, 300);
  EXPECT_EQ(store_.usage().signatures, 12u);
  agent_.reset();
  // The service's own thread for the agent's connection ends as it sees the
  // connection close; the agent's threads are all joined already.
  EXPECT_TRUE(zt::eventually([&] { return zt::threadsOfThisProcess() == before; })) << zt::threadsOfThisProcess() << " threads, " << before << " before";
}

}  // namespace
