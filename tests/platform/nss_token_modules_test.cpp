// The tokens of the modules a user registered in the NSS database: NSS loads
// them when the store opens the database; the test process itself loads none.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/identity/nss_identity_store.h"
#include "signing/inventory.h"
#include "kit/agent_process.h"
#include "kit/eventually.h"
#include "kit/nss_store.h"
#include "kit/nss_token.h"
#include "kit/registered_token.h"
#include "kit/scoped_environment.h"
#include "kit/signature_check.h"

namespace zavivede {
namespace {

using platform::HashKind;
using platform::NssIdentityStore;
using testing::NssTestStore;
using testing::RegisteredToken;
using testing::ScopedEnvironment;
using testing::TempDir;
using testing::TestKeyType;

std::string confOf(const RegisteredToken& token) { return token.conf().string(); }

// The certificates listed, each with where it lives.
struct Listed {
  std::vector<uint8_t> der;
  platform::TokenPlace place;
  const platform::Identity* identity;
};

std::vector<Listed> listed(const std::vector<std::unique_ptr<platform::Identity>>& identities) {
  std::vector<Listed> all;
  for (const auto& identity : identities) {
    auto der = identity->certificate();
    EXPECT_TRUE(der.has_value());
    all.push_back({der.value_or(std::vector<uint8_t>{}), identity->place(), identity.get()});
  }
  return all;
}

const Listed* findListed(const std::vector<Listed>& all, const std::vector<uint8_t>& der) {
  for (const auto& entry : all) {
    if (entry.der == der) return &entry;
  }
  return nullptr;
}

TEST(NssTokenModules, RegisteredTokenIdentitiesAreListedAndSignOnceTheTokenIsLoggedIn) {
  TempDir home, tokenHome;
  NssTestStore fixture(home.path());
  const auto& inDatabase = fixture.addIdentity("In the database", TestKeyType::EcP256);
  RegisteredToken token(fixture, tokenHome.path(), "card");
  const auto& rsa = token.addIdentity("Card RSA", TestKeyType::Rsa2048);
  const auto& ec = token.addIdentity("Card EC", TestKeyType::EcP256);
  ScopedEnvironment conf("SOFTHSM2_CONF", confOf(token));

  NssIdentityStore store(fixture.databaseDir());
  auto identities = store.identities();
  ASSERT_TRUE(identities.has_value()) << identities.error().message;
  auto all = listed(*identities);
  ASSERT_EQ(all.size(), 3u);
  const Listed* own = findListed(all, inDatabase.certificate.der);
  const Listed* cardRsa = findListed(all, rsa.certificate.der);
  const Listed* cardEc = findListed(all, ec.certificate.der);
  ASSERT_TRUE(own && cardRsa && cardEc);

  EXPECT_FALSE(own->place.onToken);
  EXPECT_EQ(own->place.slot, 0);
  EXPECT_FALSE(own->place.needsLogin);
  for (const Listed* onCard : {cardRsa, cardEc}) {
    EXPECT_TRUE(onCard->place.onToken);
    EXPECT_NE(onCard->place.slot, 0);
    EXPECT_TRUE(onCard->place.needsLogin);
    // Nothing asks for the PIN: the key is out of reach until a login.
    EXPECT_FALSE(onCard->identity->privateKey().has_value());
  }
  EXPECT_FALSE(own->identity->logIn(testing::kRegisteredTokenPin).has_value());

  auto refused = cardRsa->identity->logIn("000000");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.find("000000"), std::string::npos);
  EXPECT_TRUE(cardRsa->identity->place().needsLogin);

  auto login = cardRsa->identity->logIn(testing::kRegisteredTokenPin);
  ASSERT_TRUE(login.has_value()) << login.error().message;
  EXPECT_EQ(*login, platform::TokenLogin::LoggedIn);
  // One login serves every identity of the token.
  EXPECT_EQ(cardEc->identity->logIn("any").value_or(platform::TokenLogin::LoggedIn),
            platform::TokenLogin::AlreadyLoggedIn);
  EXPECT_FALSE(cardEc->identity->place().needsLogin);

  std::vector<uint8_t> digest(32, 0x5a);
  for (const Listed* entry : {own, cardRsa, cardEc}) {
    auto key = entry->identity->privateKey();
    ASSERT_TRUE(key.has_value()) << key.error().message;
    auto signature = (*key)->sign(HashKind::Sha256, digest);
    ASSERT_TRUE(signature.has_value()) << signature.error().message;
    EXPECT_TRUE(testing::verifiesWithCertificate(entry->der, HashKind::Sha256, digest, *signature));
  }
}

TEST(NssTokenModules, AModuleWhoseLibraryIsGoneLeavesTheOtherIdentities) {
  TempDir home, tokenHome, gone;
  NssTestStore fixture(home.path());
  const auto& inDatabase = fixture.addIdentity("Still here", TestKeyType::Rsa2048);
  // Registered while its library was there, then uninstalled.
  auto library = std::filesystem::path(gone.path()) / "vendor-pkcs11.so";
  std::filesystem::copy_file(testing::TokenShim::path(), library);
  RegisteredToken token(fixture, tokenHome.path(), "vendor card", library.string(), "Vendor middleware");
  token.addIdentity("On the vendor card", TestKeyType::EcP256);
  std::filesystem::remove(library);
  ScopedEnvironment conf("SOFTHSM2_CONF", confOf(token));

  ::testing::internal::CaptureStderr();
  NssIdentityStore store(fixture.databaseDir());
  auto identities = store.identities();
  auto again = store.identities();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(identities.has_value()) << identities.error().message;
  auto all = listed(*identities);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].der, inDatabase.certificate.der);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 1u);
  std::string line = "Token module \"Vendor middleware\" (" + library.string() + ") could not be loaded";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged once: " << log;
}

TEST(NssTokenModules, ATokenPulledOutCostsOneLogLineAndLeavesTheOtherIdentities) {
  TempDir home, tokenHome;
  NssTestStore fixture(home.path());
  const auto& inDatabase = fixture.addIdentity("Stays", TestKeyType::Rsa2048);
  RegisteredToken token(fixture, tokenHome.path(), "pulled card", testing::TokenShim::path(), "Reader");
  const auto& onCard = token.addIdentity("On the pulled card", TestKeyType::EcP256);
  ScopedEnvironment conf("SOFTHSM2_CONF", confOf(token));
  testing::TokenShim shim;

  NssIdentityStore store(fixture.databaseDir());
  auto before = store.identities();
  ASSERT_TRUE(before.has_value()) << before.error().message;
  ASSERT_EQ(before->size(), 2u);
  auto markBefore = store.changeMark();

  ::testing::internal::CaptureStderr();
  shim.removeTokens(true);
  // NSS asks a reader about its token at most once a second.
  bool gone = testing::eventually([&] {
    auto identities = store.identities();
    return identities && identities->size() == 1;
  });
  auto after = store.identities();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(gone);
  ASSERT_TRUE(after.has_value());
  auto all = listed(*after);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].der, inDatabase.certificate.der);
  EXPECT_NE(store.changeMark(), markBefore);
  std::string line = "Token \"pulled card\" removed";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged once: " << log;

  // Put back: its identity is listed again.
  shim.removeTokens(false);
  EXPECT_TRUE(testing::eventually([&] {
    auto identities = store.identities();
    return identities && identities->size() == 2 && findListed(listed(*identities), onCard.certificate.der);
  }));
}

}  // namespace
}  // namespace zavivede
