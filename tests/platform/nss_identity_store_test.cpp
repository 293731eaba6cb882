#include "platform/identity/nss_identity_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "signing/inventory.h"
#include "signing/sign_identity.h"
#include "kit/agent_process.h"
#include "kit/nss_store.h"
#include "kit/signature_check.h"
#include "kit/test_certs.h"

namespace zavivede {
namespace {

using platform::HashKind;
using platform::KeyKind;
using platform::NssIdentityStore;
using testing::NssTestStore;
using testing::TempDir;
using testing::TestKeyType;

std::vector<uint8_t> digestOf(HashKind hash, uint8_t seed) {
  std::vector<uint8_t> digest(platform::digestSize(hash));
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(seed + 7 * i);
  return digest;
}

std::vector<std::vector<uint8_t>> certificatesOf(platform::IdentityStore& store) {
  auto identities = store.identities();
  EXPECT_TRUE(identities.has_value()) << identities.error().message;
  std::vector<std::vector<uint8_t>> ders;
  if (!identities) return ders;
  for (const auto& identity : *identities) {
    auto der = identity->certificate();
    EXPECT_TRUE(der.has_value());
    if (der) ders.push_back(*der);
  }
  return ders;
}

TEST(NssIdentityStore, FolderWithoutDatabaseHasNoIdentitiesUntilOneIsCreated) {
  TempDir home;
  NssIdentityStore store(std::filesystem::path(home.path()) / ".pki" / "nssdb");
  auto none = store.identities();
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(signing::listCertificates(store).empty());

  // The user imports a certificate while the agent runs: the same store sees it.
  NssTestStore fixture(home.path());
  auto& alice = fixture.addIdentity("Alice");
  auto ders = certificatesOf(store);
  ASSERT_EQ(ders.size(), 1u);
  EXPECT_EQ(ders[0], alice.certificate.der);
}

TEST(NssIdentityStore, EmptyDatabaseAndCertificatesWithoutKeyGiveNoIdentities) {
  TempDir home;
  NssTestStore fixture(home.path());
  NssIdentityStore store(fixture.databaseDir());
  EXPECT_TRUE(certificatesOf(store).empty());

  fixture.addCertificateOnly("Only a certificate");
  EXPECT_TRUE(certificatesOf(store).empty());
}

TEST(NssIdentityStore, ListsRsaAndEcIdentitiesInStoreOrderAsRecords) {
  TempDir home;
  NssTestStore fixture(home.path());
  fixture.addIdentity("Ana RSA", TestKeyType::Rsa2048);
  fixture.addCertificateOnly("Nobody");
  fixture.addIdentity("Bruno EC", TestKeyType::EcP256);
  fixture.addIdentity("Carla RSA", TestKeyType::Rsa2048);

  NssIdentityStore store(fixture.databaseDir());
  // The inventory keeps NSS's own order (this NSS lists the newest first),
  // whatever it is, and that order is the same on every listing.
  std::vector<std::string> storeOrder;
  for (const auto& der : certificatesOf(store)) {
    auto name = signing::certificateCommonName(der);
    ASSERT_TRUE(name.has_value());
    storeOrder.push_back(*name);
  }
  auto sorted = storeOrder;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"Ana RSA", "Bruno EC", "Carla RSA"}));

  for (int round = 0; round < 2; ++round) {
    auto records = signing::listCertificates(store);
    ASSERT_EQ(records.size(), storeOrder.size());
    for (size_t i = 0; i < records.size(); ++i) {
      const auto& entry = *std::find_if(fixture.entries().begin(), fixture.entries().end(),
                                        [&](const auto& e) { return e.cn == records[i].CN; });
      EXPECT_EQ(records[i].CN, storeOrder[i]);
      EXPECT_EQ(records[i].Alias, entry.certificate.alias);
      EXPECT_EQ(records[i].X509, entry.certificate.pem);
      EXPECT_EQ(records[i].Slot, 0);
      EXPECT_FALSE(records[i].RequirePassword);
    }
  }
}

TEST(NssIdentityStore, SignaturesVerifyWithTheCertificateForEveryHash) {
  TempDir home;
  NssTestStore fixture(home.path());
  const auto& rsa = fixture.addIdentity("Signer RSA", TestKeyType::Rsa2048);
  const auto& ec = fixture.addIdentity("Signer EC", TestKeyType::EcP256);
  NssIdentityStore store(fixture.databaseDir());

  auto identities = store.identities();
  ASSERT_TRUE(identities.has_value());
  ASSERT_EQ(identities->size(), 2u);
  for (const auto& identity : *identities) {
    auto der = identity->certificate();
    ASSERT_TRUE(der.has_value());
    bool isRsa = *der == rsa.certificate.der;
    ASSERT_TRUE(isRsa || *der == ec.certificate.der);
    auto key = identity->privateKey();
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ((*key)->kind(), isRsa ? KeyKind::Rsa : KeyKind::Ec);
    // The store itself also signs SHA-224; refusing it is the agent's choice.
    for (HashKind hash : {HashKind::Sha1, HashKind::Sha224, HashKind::Sha256, HashKind::Sha384, HashKind::Sha512}) {
      SCOPED_TRACE(std::string(platform::hashName(hash)) + (isRsa ? " RSA" : " EC"));
      auto digest = digestOf(hash, 3);
      auto signature = (*key)->sign(hash, digest);
      ASSERT_TRUE(signature.has_value()) << signature.error().message;
      EXPECT_TRUE(testing::verifiesWithCertificate(*der, hash, digest, *signature));
    }
  }
}

TEST(NssIdentityStore, RefusesDigestsOfTheWrongLength) {
  TempDir home;
  NssTestStore fixture(home.path());
  fixture.addIdentity("Signer RSA", TestKeyType::Rsa2048);
  fixture.addIdentity("Signer EC", TestKeyType::EcP256);
  NssIdentityStore store(fixture.databaseDir());
  auto identities = store.identities();
  ASSERT_TRUE(identities.has_value());
  for (const auto& identity : *identities) {
    auto key = identity->privateKey();
    ASSERT_TRUE(key.has_value());
    for (size_t length : {0u, 20u, 31u, 33u, 64u}) {
      std::vector<uint8_t> digest(length, 0x5a);
      EXPECT_FALSE((*key)->sign(HashKind::Sha256, digest).has_value()) << length << " bytes";
    }
  }
}

TEST(NssIdentityStore, KeyBehindADatabasePasswordFailsWithoutAsking) {
  TempDir home;
  NssTestStore fixture(home.path(), "database secret");
  const auto& locked = fixture.addIdentity("Locked", TestKeyType::Rsa2048);
  NssIdentityStore store(fixture.databaseDir());
  // The agent has no terminal: nothing may wait for a password to be typed.
  auto result = signing::signWithMyIdentity(store, locked.cn, locked.certificate.alias,
                                            {testing::toHex(digestOf(HashKind::Sha256, 1))});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("private key"), std::string::npos) << result.error().message;
}

TEST(NssIdentityStore, SignWithMyIdentityOverNss) {
  TempDir home;
  NssTestStore fixture(home.path());
  const auto& rsa = fixture.addIdentity("Maria Assinante", TestKeyType::Rsa2048);
  const auto& ec = fixture.addIdentity("Maria Assinante", TestKeyType::EcP256);
  NssIdentityStore store(fixture.databaseDir());

  for (const auto* identity : {&rsa, &ec}) {
    std::vector<std::string> hashes = {testing::toHex(digestOf(HashKind::Sha256, 1)),
                                       testing::toHex(digestOf(HashKind::Sha512, 2)),
                                       testing::toHex(digestOf(HashKind::Sha1, 9))};
    auto signatures = signing::signWithMyIdentity(store, identity->cn, identity->certificate.alias, hashes);
    ASSERT_TRUE(signatures.has_value()) << signatures.error().message;
    ASSERT_EQ(signatures->size(), hashes.size());
    for (size_t i = 0; i < hashes.size(); ++i) {
      HashKind hash = signing::hashForHexLength(hashes[i].size());
      EXPECT_TRUE(testing::verifiesWithCertificate(identity->certificate.der, hash, testing::fromHex(hashes[i]),
                                                   testing::fromHex((*signatures)[i])));
    }
    if (identity == &rsa) {
      EXPECT_EQ((*signatures)[0].size(), 512u);
    }
  }

  auto refused = signing::signWithMyIdentity(store, rsa.cn, rsa.certificate.alias,
                                             {testing::toHex(digestOf(HashKind::Sha256, 1)), std::string(70, 'a')});
  EXPECT_FALSE(refused.has_value());
}

TEST(NssIdentityStore, ConcurrentSigningOnOneStore) {
  TempDir home;
  NssTestStore fixture(home.path());
  const auto& rsa = fixture.addIdentity("Parallel", TestKeyType::Rsa2048);
  NssIdentityStore store(fixture.databaseDir());
  auto digest = digestOf(HashKind::Sha256, 42);
  std::vector<std::string> hashes(5, testing::toHex(digest));

  // Four batches at once, sharing the agent's signing threads.
  platform::SigningPool pool;
  std::vector<std::optional<Result<std::vector<std::string>>>> results(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back(
        [&, t] { results[t] = signing::signWithMyIdentity(store, rsa.cn, rsa.certificate.alias, hashes, pool.threads()); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result && result->has_value());
    for (const auto& signature : **result) {
      EXPECT_TRUE(testing::isPkcs1v15Signature(rsa.certificate.key.get(), HashKind::Sha256, digest,
                                               testing::fromHex(signature)));
    }
  }
}

TEST(NssIdentityStore, KeysOutliveTheirStoreAndNssReopensOnAnotherDatabase) {
  TempDir homeA, homeB;
  NssTestStore fixtureA(homeA.path());
  NssTestStore fixtureB(homeB.path());
  const auto& a = fixtureA.addIdentity("In A", TestKeyType::EcP256);
  const auto& b = fixtureB.addIdentity("In B", TestKeyType::Rsa2048);

  std::unique_ptr<platform::SigningKey> kept;
  {
    NssIdentityStore storeA(fixtureA.databaseDir());
    auto identities = storeA.identities();
    ASSERT_TRUE(identities.has_value());
    ASSERT_EQ(identities->size(), 1u);
    auto key = identities->front()->privateKey();
    ASSERT_TRUE(key.has_value());
    kept = std::move(*key);

    // NSS serves one database per process at a time.
    NssIdentityStore storeB(fixtureB.databaseDir());
    EXPECT_FALSE(storeB.identities().has_value());
  }
  auto digest = digestOf(HashKind::Sha384, 5);
  auto signature = kept->sign(HashKind::Sha384, digest);
  ASSERT_TRUE(signature.has_value()) << signature.error().message;
  EXPECT_TRUE(testing::isEcdsaDerSignature(a.certificate.key.get(), digest, *signature));
  kept.reset();

  // Nothing holds NSS any more: it was shut down and opens on the other database.
  NssIdentityStore storeB(fixtureB.databaseDir());
  auto ders = certificatesOf(storeB);
  ASSERT_EQ(ders.size(), 1u);
  EXPECT_EQ(ders[0], b.certificate.der);
}

TEST(NssIdentityStore, UserDatabaseFolderComesFromHome) {
  auto dir = platform::userNssDatabaseDir(Environment({"HOME=/home/someone"}));
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, std::filesystem::path("/home/someone/.pki/nssdb"));
  // Without HOME the password database still knows the user's home folder.
  auto fallback = platform::userNssDatabaseDir(Environment(std::vector<std::string>{}));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->filename(), "nssdb");
}

}  // namespace
}  // namespace zavivede
