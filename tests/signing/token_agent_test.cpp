// Tokens as a user of the real agent has them: a SoftHSM2 token registered in
// the NSS database of the agent's HOME with modutil, identities imported onto
// it with pk12util, the PIN coming from a simulated signing service where the
// LOCAL selector points.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/build_config.h"
#include "kit/sim/signing_service.h"
#include "kit/agent_process.h"
#include "kit/nss_store.h"
#include "kit/nss_token.h"
#include "kit/registered_token.h"
#include "kit/signature_check.h"
#include "kit/test_http.h"

using namespace zavivede::testing;
using zavivede::sim::SigningServiceSim;
using zavivede::sim::SimReply;
using json = nlohmann::json;

namespace {

uint16_t tokenServicePort() {
  std::string url = zavivede::build::signingUrlLocal;
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

json publishedBy(const zavivede::sim::SimRequest& request) { return json::parse(request.body); }

const json* recordOf(const json& list, const std::string& alias) {
  for (const auto& record : list) {
    if (record["alias"] == alias) return &record;
  }
  return nullptr;
}

std::string loginReply(const TokenIdentityFiles& identity, std::string_view pin) {
  return json{{"action", "get-data"}, {"cn", identity.cn}, {"alias", identity.certificate.alias}, {"password", std::string(pin)}}
      .dump();
}

std::string transactionFor(const TokenIdentityFiles& identity, const std::string& digest) {
  return json{{"documents", {{{"messageDigestRaw", digest}, {"status", "s"}}}},
              {"authData", {{"default_certificate", {{"cn", identity.cn}, {"alias", identity.certificate.alias}}}}}}
      .dump();
}

TEST(TokenAgentOnTheLocalAddress, PublishesLogsInAndSignsWithARegisteredTokenLeavingTheDatabaseAlone) {
  TempDir home, tokenHome, gone;
  NssTestStore store(home.path());
  const auto& own = store.addIdentity("Own EC", TestKeyType::EcP256);
  RegisteredToken token(store, tokenHome.path(), "signing card");
  TokenIdentityFiles rsa = token.addIdentity("Card RSA", TestKeyType::Rsa2048);
  TokenIdentityFiles ec = token.addIdentity("Card EC", TestKeyType::EcP256);
  // A second module whose library was uninstalled after it was registered.
  auto library = std::filesystem::path(gone.path()) / "uninstalled-pkcs11.so";
  std::filesystem::copy_file(TokenShim::path(), library);
  registerModule(store, "Uninstalled middleware", library.string(), {token.environmentEntry()});
  std::filesystem::remove(library);
  auto filesBefore = databaseFiles(store.databaseDir());

  SigningServiceSim service(tokenServicePort());
  Agent agent(AgentOptions{.env = {token.environmentEntry()}, .home = home.path()});
  ASSERT_TRUE(agent.waitListening()) << agent.process().err();

  // Published with the token's slot, needing the PIN; the database's own
  // identity as ever.
  EXPECT_EQ(httpGet(agent.port(), "/list-certificates/LOCAL/the-session").status, 200);
  ASSERT_EQ(service.requests().size(), 1u);
  json list = publishedBy(service.requests()[0]);
  ASSERT_EQ(list.size(), 3u) << list.dump();
  const json* ownRecord = recordOf(list, own.certificate.alias);
  ASSERT_TRUE(ownRecord);
  EXPECT_EQ((*ownRecord)["slot"], 0);
  EXPECT_EQ((*ownRecord)["requirePassword"], false);
  for (const auto* identity : {&rsa, &ec}) {
    const json* record = recordOf(list, identity->certificate.alias);
    ASSERT_TRUE(record) << identity->cn;
    EXPECT_EQ((*record)["cn"], identity->cn);
    EXPECT_EQ((*record)["x509"], identity->certificate.pem);
    EXPECT_NE((*record)["slot"], 0);
    EXPECT_EQ((*record)["requirePassword"], true);
  }
  EXPECT_TRUE(agent.process().waitForErr("Token module \"Uninstalled middleware\""));

  // Before the login the token's key is out of reach: the request is dropped.
  std::string digest(64, 'c');
  service.onTransactionFetch(SimReply::json(transactionFor(rsa, digest)));
  EXPECT_THROW(httpGet(agent.port(), "/run-sync-transaction/LOCAL/the-session/t0"), std::exception);

  // A wrong PIN: the token refuses it once, the login is dropped.
  service.onLoginFetch(SimReply::json(loginReply(rsa, "999999")));
  EXPECT_EQ(httpGet(agent.port(), "/oauth-token/LOCAL/the-session").status, 200);
  auto logins = service.requestsTo("/set-certificate");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(json::parse(logins[1].body)["action"], "clean-data");
  EXPECT_TRUE(agent.process().waitForErr("pkcs11_login => Error Login: "));

  // The right PIN: the token is logged in and the list published again.
  size_t publicationsBefore = service.requestsTo("/set-certificates").size();
  service.onLoginFetch(SimReply::json(loginReply(rsa, kRegisteredTokenPin)));
  EXPECT_EQ(httpGet(agent.port(), "/oauth-token/LOCAL/the-session").status, 200);
  EXPECT_TRUE(agent.process().waitForErr("pkcs11_login => Login ok\n"));
  EXPECT_TRUE(agent.process().waitForErr(" pkcs11_login => Login ok, RequirePassword = false\n"))
      << agent.process().err();
  auto publications = service.requestsTo("/set-certificates");
  ASSERT_EQ(publications.size(), publicationsBefore + 1);
  json republished = publishedBy(publications.back());
  for (const auto* identity : {&rsa, &ec}) {
    const json* record = recordOf(republished, identity->certificate.alias);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["requirePassword"], false) << identity->cn;
  }

  // Both token keys sign now; the signatures verify with OpenSSL.
  for (const auto* identity : {&rsa, &ec}) {
    service.onTransactionFetch(SimReply::json(transactionFor(*identity, digest)));
    EXPECT_EQ(httpGet(agent.port(), "/run-sync-transaction/LOCAL/the-session/t1").status, 200) << identity->cn;
    json returned = json::parse(service.requests().back().body);
    std::string signature = returned["documents"][0]["signatureRaw"];
    EXPECT_TRUE(verifiesWithCertificate(identity->certificate.der, zavivede::platform::HashKind::Sha256,
                                        fromHex(digest), fromHex(signature)))
        << identity->cn;
  }

  std::string out = agent.process().out() + agent.process().err();
  EXPECT_EQ(out.find(kRegisteredTokenPin), std::string::npos);
  EXPECT_EQ(out.find("999999"), std::string::npos);
  EXPECT_EQ(out.find("the-session"), std::string::npos);
  size_t first = out.find("Token module \"Uninstalled middleware\"");
  EXPECT_EQ(out.find("Token module \"Uninstalled middleware\"", first + 1), std::string::npos) << "logged once";
  // Read-only: not a byte, not a time of the user's database changed.
  EXPECT_TRUE(databaseFiles(store.databaseDir()) == filesBefore);
}

}  // namespace
