// The real agent with a token module that crashes or hangs registered in the
// user's NSS database beside an identity of the database itself
// (tests/kit/modules/hostile_token.cpp over SoftHSM2): the agent serves on, the
// module is left out, a page whose signing hangs has its connection closed
// after the store's step, and the agent quits within its grace with a
// request stuck in the module. The signing service is simulated where the
// LOCAL selector points.
#include <gtest/gtest.h>

#include <ostream>

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>

#include "runtime/build_config.h"
#include "kit/sim/signing_service.h"
#include "kit/agent_process.h"
#include "kit/eventually.h"
#include "kit/nss_store.h"
#include "kit/nss_token.h"
#include "kit/registered_token.h"
#include "kit/signature_check.h"
#include "kit/test_http.h"

namespace zavivede::testing {
namespace {

using json = nlohmann::json;
using sim::SigningServiceSim;
using sim::SimReply;

const std::string kHostileLibrary = std::string(ZV_TEST_HELPERS_DIR) + "/hostile_token.so";

uint16_t localServicePort() {
  std::string url = build::signingUrlLocal;
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

std::string transactionOf(const std::string& cn, const std::string& alias, const std::string& digest) {
  return json{{"documents", {{{"messageDigestRaw", digest}, {"status", "s"}}}},
              {"authData", {{"default_certificate", {{"cn", cn}, {"alias", alias}}}}}}
      .dump();
}

std::vector<std::string> aliasesPublished(const SigningServiceSim& service) {
  std::vector<std::string> aliases;
  auto publications = service.requestsTo("/set-certificates");
  if (publications.empty()) return aliases;
  for (const auto& record : json::parse(publications.back().body)) aliases.push_back(record["alias"]);
  return aliases;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A user's setup: an identity of the database, and a card of the hostile
// module with one of its own.
struct HostileSetup {
  TempDir home, tokenHome, files;
  NssTestStore store{home.path()};
  const NssTestIdentity& own = store.addIdentity("Own Identity", TestKeyType::EcP256);
  RegisteredToken token{store, tokenHome.path(), "hostile card", kHostileLibrary, "Hostile"};
  const TokenIdentityFiles& onCard = token.addIdentity("On The Hostile Card", TestKeyType::EcP256);
  std::string armed = files.path() + "/armed";
  std::string hanging = files.path() + "/hanging";

  // The agent with the module failing as `fault` says, from the start or
  // only once `armed` exists.
  std::unique_ptr<Agent> start(const std::string& fault, std::optional<std::chrono::milliseconds> step) {
    std::vector<std::string> env = {token.environmentEntry(), "ZV_HOSTILE_TOKEN=" + fault,
                                    "ZV_HOSTILE_TOKEN_WHEN=" + armed, "ZV_HOSTILE_TOKEN_HANGING=" + hanging};
    if (step) env.push_back("ZV_STORE_STEP_MS=" + std::to_string(step->count()));
    auto agent = std::make_unique<Agent>(AgentOptions{.env = env, .home = home.path()});
    EXPECT_TRUE(agent->waitListening()) << agent->process().err();
    return agent;
  }

  void arm() const { std::ofstream(armed).put('1'); }
  bool hangs() const { return std::filesystem::exists(hanging); }

  // The signing service's pending login for the card, with its PIN.
  SimReply cardLogin() const {
    return SimReply::json(json{{"action", "get-data"},
                               {"cn", onCard.cn},
                               {"alias", onCard.certificate.alias},
                               {"password", std::string(kRegisteredTokenPin)}}
                              .dump());
  }
};

// SIGTERM ends the agent at once when nothing is in flight.
void expectQuickQuit(Agent& agent) {
  auto began = std::chrono::steady_clock::now();
  agent.process().signal(SIGTERM);
  EXPECT_EQ(agent.process().waitExit(10s), 0) << agent.process().err();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

struct LoadFault {
  const char* fault;
  bool onceListed;  // the module works until the store is listed again
};

// The fault in the test's name, not its bytes.
std::ostream& operator<<(std::ostream& out, const LoadFault& c) { return out << c.fault; }

class HostileModuleAgentOnTheLocalAddress : public ::testing::TestWithParam<LoadFault> {};

INSTANTIATE_TEST_SUITE_P(Faults, HostileModuleAgentOnTheLocalAddress,
                         ::testing::Values(LoadFault{"crash-at-initialize", false},
                                           LoadFault{"hang-at-initialize", false},
                                           LoadFault{"crash-listing", true}, LoadFault{"hang-listing", true}),
                         [](const auto& info) { return faultCaseName(info.param.fault); });

// The publications go on (those whose listing failed publish no
// certificate, as a store that cannot be read always did), the module is
// left out after the second helper it ended, and the database's identity is
// published and signs.
TEST_P(HostileModuleAgentOnTheLocalAddress, ServesTheOtherIdentitiesAndQuits) {
  const LoadFault& c = GetParam();
  HostileSetup setup;
  if (!c.onceListed) setup.arm();
  SigningServiceSim service(localServicePort());
  auto agent = setup.start(c.fault, 1000ms);

  if (c.onceListed) {
    EXPECT_EQ(httpGet(agent->port(), "/list-certificates/LOCAL/session").status, 200);
    EXPECT_EQ(aliasesPublished(service).size(), 2u);
    setup.arm();
    setup.store.addIdentity("Imported Meanwhile", TestKeyType::EcP256);
  }
  // Every publication is answered; within two the module is out.
  for (int publication = 0; publication < 2; ++publication) {
    EXPECT_EQ(httpGet(agent->port(), "/list-certificates/LOCAL/session").status, 200) << publication;
  }
  auto aliases = aliasesPublished(service);
  EXPECT_NE(std::find(aliases.begin(), aliases.end(), setup.own.certificate.alias), aliases.end());
  EXPECT_EQ(std::find(aliases.begin(), aliases.end(), setup.onCard.certificate.alias), aliases.end());
  EXPECT_EQ(aliases.size(), c.onceListed ? 2u : 1u);

  std::string digest(64, 'e');
  service.onTransactionFetch(SimReply::json(transactionOf(setup.own.cn, setup.own.certificate.alias, digest)));
  EXPECT_EQ(httpGet(agent->port(), "/run-sync-transaction/LOCAL/session/t").status, 200);
  std::string signature = json::parse(service.requests().back().body)["documents"][0]["signatureRaw"];
  EXPECT_TRUE(verifiesWithCertificate(setup.own.certificate.der, platform::HashKind::Sha256, fromHex(digest),
                                      fromHex(signature)));

  expectQuickQuit(*agent);
  std::string err = agent->process().err();
  EXPECT_EQ(occurrences(err, "Token module \"Hostile\" (" + kHostileLibrary + ") is left out"), 1u) << err;
  EXPECT_EQ(occurrences(err, "The certificate store's helper ended"), 2u) << err;
}

// A card that hangs while it signs: the page's connection is closed once the
// helper was silent for a step, the database's identity signs with the next
// helper at once, and so does every other request meanwhile.
TEST(HangingCardAgentOnTheLocalAddress, ClosesThePageAfterAStepAndServesOn) {
  HostileSetup setup;
  setup.arm();
  SigningServiceSim service(localServicePort());
  auto agent = setup.start("hang-signing", 1500ms);

  EXPECT_EQ(httpGet(agent->port(), "/list-certificates/LOCAL/session").status, 200);
  service.onLoginFetch(setup.cardLogin());
  EXPECT_EQ(httpGet(agent->port(), "/oauth-token/LOCAL/session").status, 200);
  ASSERT_TRUE(agent->process().waitForErr("pkcs11_login => Login ok"));

  std::string digest(64, 'f');
  service.onTransactionFetch(
      SimReply::json(transactionOf(setup.onCard.cn, setup.onCard.certificate.alias, digest)));
  auto began = std::chrono::steady_clock::now();
  std::string answer = rawExchange(agent->port(), "GET /run-sync-transaction/LOCAL/session/t HTTP/1.1\r\n"
                                                  "Host: 127.0.0.1\r\n\r\n",
                                   20s);
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(answer, "") << "closed without an answer";
  EXPECT_TRUE(setup.hangs());
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 6s) << "the step, not the page's patience";
  EXPECT_TRUE(agent->process().waitForErr("was signing digests; another starts at the next call"));

  service.onTransactionFetch(SimReply::json(transactionOf(setup.own.cn, setup.own.certificate.alias, digest)));
  EXPECT_EQ(httpGet(agent->port(), "/run-sync-transaction/LOCAL/session/t").status, 200);
  expectQuickQuit(*agent);
  EXPECT_EQ(agent->process().err().find(kRegisteredTokenPin), std::string::npos);
}

// A request stuck in the module when the agent is told to quit: the agent
// ends within its grace of 5 s (the step is the full 10 s here), the page's
// connection closed, the helper with it.
struct StuckRequest {
  const char* fault;
  bool signs;  // stuck in a transaction, after a login; else in a publication
};

// The fault in the test's name, not its bytes.
std::ostream& operator<<(std::ostream& out, const StuckRequest& c) { return out << c.fault; }

class StuckModuleQuitOnTheLocalAddress : public ::testing::TestWithParam<StuckRequest> {};

INSTANTIATE_TEST_SUITE_P(Faults, StuckModuleQuitOnTheLocalAddress,
                         ::testing::Values(StuckRequest{"hang-at-initialize", false},
                                           StuckRequest{"hang-listing", false},
                                           StuckRequest{"hang-signing", true}),
                         [](const auto& info) { return faultCaseName(info.param.fault); });

TEST_P(StuckModuleQuitOnTheLocalAddress, SigtermEndsTheAgentWithinItsGrace) {
  const StuckRequest& c = GetParam();
  HostileSetup setup;
  SigningServiceSim service(localServicePort());
  // The module that hangs while listing works until the store is listed again.
  if (std::string(c.fault) != "hang-listing") setup.arm();
  auto agent = setup.start(c.fault, std::nullopt);

  std::string target = "/list-certificates/LOCAL/session";
  if (std::string(c.fault) == "hang-listing") {
    EXPECT_EQ(httpGet(agent->port(), target).status, 200);
    setup.arm();
    setup.store.addIdentity("Imported Meanwhile", TestKeyType::EcP256);
  }
  if (c.signs) {
    EXPECT_EQ(httpGet(agent->port(), target).status, 200);
    service.onLoginFetch(setup.cardLogin());
    EXPECT_EQ(httpGet(agent->port(), "/oauth-token/LOCAL/session").status, 200);
    service.onTransactionFetch(
        SimReply::json(transactionOf(setup.onCard.cn, setup.onCard.certificate.alias, std::string(64, 'a'))));
    target = "/run-sync-transaction/LOCAL/session/t";
  }
  auto page = std::async(std::launch::async, [&] {
    return rawExchange(agent->port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 30s);
  });
  ASSERT_TRUE(eventually([&] { return setup.hangs(); }));
  auto began = std::chrono::steady_clock::now();
  agent->process().signal(SIGTERM);
  EXPECT_EQ(agent->process().waitExit(20s), 0) << agent->process().err();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 8s) << "the grace of 5 s, not the step of 10 s";
  EXPECT_EQ(page.get(), "") << "cut at the grace, as every request still running then";
  std::string err = agent->process().err();
  EXPECT_EQ(err.find("another starts at the next call"), std::string::npos) << "a quit is nobody's fault: " << err;
  EXPECT_EQ(err.find("is left out"), std::string::npos) << err;
}

}  // namespace
}  // namespace zavivede::testing
