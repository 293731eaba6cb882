// The signing routes of the real agent: a real NSS database in its HOME and a
// simulated signing service where the LOCAL selector points.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "runtime/build_config.h"
#include "kit/sim/signing_service.h"
#include "kit/agent_process.h"
#include "kit/nss_store.h"
#include "kit/signature_check.h"
#include "kit/stranger_service.h"
#include "kit/test_http.h"

using namespace zavivede::testing;
using zavivede::sim::SigningServiceSim;
using zavivede::sim::SimReply;
using zavivede::testing::StrangerService;
using json = nlohmann::json;

namespace {

// Takes the port from the end of the URL the agent was built with. The search for the colon starts
// from the right because the scheme has one too, so the URL has to name its port explicitly.
uint16_t localServicePort() {
  std::string url = zavivede::build::signingUrlLocal;
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

TEST(SigningAgentOnTheLocalAddress, PublishesAndSignsWithTheUsersNssIdentities) {
  TempDir home;
  NssTestStore store(home.path());
  const auto& rsa = store.addIdentity("Carla RSA", TestKeyType::Rsa2048);
  const auto& ec = store.addIdentity("Davi EC", TestKeyType::EcP256);
  // Tests that need the LOCAL address take turns on it.
  SigningServiceSim service(localServicePort());
  // The identities are already in the database when the agent starts, and HOME leads it to them.
  Agent agent(AgentOptions{.home = home.path()});
  ASSERT_TRUE(agent.waitListening()) << agent.process().err();

  auto published = httpGet(agent.port(), "/list-certificates/LOCAL/the-session");
  EXPECT_EQ(published.status, 200);
  EXPECT_EQ(published.header("Content-Type"), "image/jpg");
  ASSERT_EQ(service.requests().size(), 1u);
  json list = json::parse(service.requests()[0].body);
  ASSERT_EQ(list.size(), 2u);
  // A set compares the aliases without relying on the order in which the database lists its
  // identities.
  std::set<std::string> aliases{list[0]["alias"], list[1]["alias"]};
  EXPECT_EQ(aliases, (std::set<std::string>{rsa.certificate.alias, ec.certificate.alias}));
  // The agent is another process, so its output may arrive after its reply and has to be waited
  // for.
  EXPECT_TRUE(agent.process().waitForOut("ENV: LOCAL\n"));

  // 64 hex characters are 32 bytes, the size of a SHA-256 digest, and that makes SHA-256 the hash
  // to verify with.
  std::string digest(64, 'a');
  for (const auto* identity : {&rsa, &ec}) {
    service.onTransactionFetch(SimReply::json(
        json{{"documents", {{{"messageDigestRaw", digest}, {"status", "s"}}}},
             {"authData", {{"default_certificate", {{"cn", identity->cn}, {"alias", identity->certificate.alias}}}}}}
            .dump()));
    auto signedReply = httpGet(agent.port(), "/run-sync-transaction/LOCAL/the-session/t1");
    EXPECT_EQ(signedReply.status, 200);
    // The fetch and the return both arrive at the service, and the last request is the return that
    // carries the signature.
    json returned = json::parse(service.requests().back().body);
    std::string signature = returned["documents"][0]["signatureRaw"];
    EXPECT_TRUE(verifiesWithCertificate(identity->certificate.der, zavivede::platform::HashKind::Sha256,
                                        fromHex(digest), fromHex(signature)))
        << identity->cn;
  }
  EXPECT_EQ(agent.process().err().find("the-session"), std::string::npos);
  EXPECT_EQ(agent.process().out().find("the-session"), std::string::npos);
}

TEST(SigningAgentOnTheLocalAddress, AFailedSigningDropsOnlyThatRequest) {
  TempDir home;
  NssTestStore store(home.path());
  store.addIdentity("Carla RSA", TestKeyType::Rsa2048);
  SigningServiceSim service(localServicePort());
  service.onTransactionFetch(SimReply::json(
      R"({"documents":[{"messageDigestRaw":"abcd"}],"authData":{"default_certificate":{"cn":"Nobody","alias":"x"}}})"));
  Agent agent(AgentOptions{.home = home.path()});
  ASSERT_TRUE(agent.waitListening());
  // The agent closes the connection without an answer, which the client reports as an exception.
  EXPECT_THROW(httpGet(agent.port(), "/run-sync-transaction/LOCAL/s/t"), std::exception);
  EXPECT_TRUE(agent.process().waitForErr("Couldn't find my identity"));
  // The one request is the fetch: after the failure nothing is returned to the service.
  EXPECT_EQ(service.requests().size(), 1u);
  // The agent itself goes on serving other requests.
  EXPECT_EQ(httpGet(agent.port(), "/ping").status, 200);
}

// Another user of the machine who listens where the LOCAL service is gets
// neither the user's certificates nor a digest signed: the agent sends
// nothing there, and says who listens.
TEST(SigningAgentOnTheLocalAddress, AListenerOfAnotherUserThereIsSentNothing) {
  if (auto why = StrangerService::unavailable()) GTEST_SKIP() << *why;
  TempDir home;
  NssTestStore store(home.path());
  store.addIdentity("Carla RSA", TestKeyType::Rsa2048);
  StrangerService stranger(localServicePort());
  Agent agent(AgentOptions{.home = home.path()});
  ASSERT_TRUE(agent.waitListening()) << agent.process().err();

  for (const std::string target : {"/list-certificates/LOCAL/the-session", "/run-sync-transaction/LOCAL/the-session/t1"}) {
    EXPECT_THROW(httpGet(agent.port(), target), std::exception) << target << " was answered";
  }
  const std::string refused = "not sent: 127.0.0.1:" + std::to_string(localServicePort()) +
                              " is served by uid 65534, not by the user who runs the agent";
  // The signing route was asked second, so once its line is in the log the line of the certificate
  // route, checked next, is there too.
  ASSERT_TRUE(agent.process().waitForErr("/sign-info: " + refused)) << agent.process().err();
  EXPECT_NE(agent.process().err().find("/set-certificates: " + refused), std::string::npos) << agent.process().err();
  // The agent does connect on both routes, and the text waited for ends with the close of the
  // second connection. What the listener received is therefore looked at only when both are over.
  ASSERT_TRUE(stranger.waitFor("closed\naccepted\nclosed\n")) << stranger.said();
  EXPECT_FALSE(stranger.received()) << stranger.said();
  EXPECT_EQ(agent.process().err().find("the-session"), std::string::npos);
}

}  // namespace
