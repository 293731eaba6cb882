#include "platform/identity/identity_index.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/identity/memory_identity_store.h"
#include "platform/identity/nss_identity_store.h"
#include "kit/agent_process.h"
#include "kit/nss_store.h"
#include "kit/test_certs.h"

namespace zavivede::platform {
namespace {

using testing::TestCertificate;
using testing::TestKeyType;

// Certificates made once for the whole program: three share a common name.
const std::vector<TestCertificate>& indexCertificates() {
  static const std::vector<TestCertificate> certificates = [] {
    std::vector<TestCertificate> made;
    made.push_back(testing::makeCertificate("Escritorio Contabil", TestKeyType::EcP256));
    made.push_back(testing::makeCertificate("Escritorio Contabil", TestKeyType::EcP256));
    made.push_back(testing::makeCertificate("Escritorio Contabil", TestKeyType::Rsa2048));
    made.push_back(testing::makeCertificate("Outra Pessoa", TestKeyType::EcP256));
    return made;
  }();
  return certificates;
}

MemoryIdentityStore::Entry entryOf(const TestCertificate& certificate) {
  MemoryIdentityStore::Entry entry;
  entry.certificateDer = certificate.der;
  entry.key = certificate.key;
  return entry;
}

struct StoreCase {
  std::string name;
  std::vector<size_t> held;  // positions in indexCertificates(), in store order
  // (common name, alias of certificate at) to look up, and what it finds:
  // the position in `held` of the identity found, or -1 for none.
  struct Lookup {
    std::string cn;
    size_t certificate;
    int found;
  };
  std::vector<Lookup> lookups;
};

TEST(IdentityIndex, FindsTheLastMatchingIdentityAndListsAnUnchangedStoreOnce) {
  const auto& certs = indexCertificates();
  const std::vector<StoreCase> cases = {
      {"empty", {}, {{"Escritorio Contabil", 0, -1}}},
      {"one identity", {3}, {{"Outra Pessoa", 3, 0}, {"outra pessoa", 3, -1}, {"Outra Pessoa", 0, -1}}},
      {"several with one common name",
       {0, 1, 2, 3},
       {{"Escritorio Contabil", 0, 0}, {"Escritorio Contabil", 1, 1}, {"Escritorio Contabil", 2, 2},
        {"Outra Pessoa", 2, -1}}},
      {"one certificate twice", {1, 3, 1}, {{"Escritorio Contabil", 1, 2}, {"Outra Pessoa", 3, 1}}},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MemoryIdentityStore>();
    for (size_t at : c.held) store->add(entryOf(certs[at]));
    IdentityIndex index(store);

    auto snapshot = index.current();
    ASSERT_TRUE(snapshot.has_value());
    ASSERT_EQ((*snapshot)->identities.size(), c.held.size());
    for (size_t i = 0; i < c.held.size(); ++i) {
      EXPECT_EQ((*snapshot)->identities[i]->der(), certs[c.held[i]].der);
      EXPECT_EQ((*snapshot)->identities[i]->alias(), certs[c.held[i]].alias);
      EXPECT_EQ((*snapshot)->identities[i]->pem(), certs[c.held[i]].pem);
    }
    size_t listings = store->usage().listings;
    EXPECT_EQ(listings, 1u);
    for (const auto& lookup : c.lookups) {
      auto found = index.find(lookup.cn, certs[lookup.certificate].alias);
      ASSERT_TRUE(found.has_value());
      if (lookup.found < 0) {
        EXPECT_FALSE(found->found) << lookup.cn;
        // A miss lists the store once more, and only once.
        EXPECT_EQ(store->usage().listings, ++listings);
      } else {
        ASSERT_TRUE(found->found) << lookup.cn;
        EXPECT_EQ(found->found.get(), found->snapshot->identities[static_cast<size_t>(lookup.found)].get());
        EXPECT_EQ(store->usage().listings, listings);
      }
    }
    // The index's own lookups need no more listings while nothing changes.
    ASSERT_TRUE(index.current().has_value());
    EXPECT_EQ(store->usage().listings, listings);
  }
}

TEST(IdentityIndex, SeesIdentitiesAddedAndRemovedWhileItLives) {
  const auto& certs = indexCertificates();
  auto store = std::make_shared<MemoryIdentityStore>();
  store->add(entryOf(certs[0]));
  IdentityIndex index(store);
  ASSERT_TRUE(index.find("Escritorio Contabil", certs[0].alias).value().found);

  store->add(entryOf(certs[3]));
  auto added = index.find("Outra Pessoa", certs[3].alias);
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(added->found);
  EXPECT_EQ(store->usage().listings, 2u);  // the changed mark, not the miss, listed it

  store->remove(certs[0].der);
  auto removed = index.find("Escritorio Contabil", certs[0].alias);
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(removed->found);
  ASSERT_EQ(removed->snapshot->identities.size(), 1u);

  // A key fetched once serves every later signature until the store changes.
  auto one = added->found->key();
  auto two = added->found->key();
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_EQ(one->get(), two->get());
  EXPECT_EQ(store->usage().keyFetches, 1u);

  // A store that cannot tell its changes is listed on every use, as before.
  store->withoutChangeMark();
  size_t listings = store->usage().listings;
  ASSERT_TRUE(index.current().has_value());
  ASSERT_TRUE(index.current().has_value());
  EXPECT_EQ(store->usage().listings, listings + 2);

  // A store that cannot be listed keeps nothing: the error, then the listing.
  store->failListing("the database is locked");
  EXPECT_FALSE(index.current().has_value());
}

TEST(IdentityIndex, ConcurrentRequestsAfterAChangeListTheStoreOnce) {
  const auto& certs = indexCertificates();
  auto store = std::make_shared<MemoryIdentityStore>();
  for (const auto& certificate : certs) store->add(entryOf(certificate));
  IdentityIndex index(store);
  ASSERT_TRUE(index.current().has_value());
  store->remove(certs[1].der);
  size_t listings = store->usage().listings;

  constexpr int kRequests = 8;
  std::latch start(kRequests);
  std::vector<std::thread> requests;
  std::vector<int> found(kRequests, 0);
  for (int i = 0; i < kRequests; ++i) {
    requests.emplace_back([&, i] {
      start.arrive_and_wait();
      auto lookup = index.find("Outra Pessoa", certs[3].alias);
      found[static_cast<size_t>(i)] = lookup && lookup->found && lookup->snapshot->identities.size() == 3 ? 1 : 0;
    });
  }
  for (auto& request : requests) request.join();
  EXPECT_EQ(found, std::vector<int>(kRequests, 1));
  EXPECT_EQ(store->usage().listings, listings + 1);
}

TEST(IdentityIndex, FollowsANssDatabaseChangedByTheUsersTools) {
  testing::TempDir home;
  testing::NssTestStore fixture(home.path());
  const auto& first = fixture.addIdentity("Primeira", TestKeyType::EcP256);
  auto store = std::make_shared<NssIdentityStore>(fixture.databaseDir());
  IdentityIndex index(store);

  auto before = index.find("Primeira", first.certificate.alias);
  ASSERT_TRUE(before.has_value()) << before.error().message;
  ASSERT_TRUE(before->found);
  auto again = index.current();
  ASSERT_TRUE(again.has_value());
  auto unchanged = index.current();
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(again->get(), unchanged->get()) << "an unchanged database is not listed again";

  const auto& second = fixture.addIdentity("Segunda", TestKeyType::Rsa2048);
  auto added = index.current();
  ASSERT_TRUE(added.has_value());
  EXPECT_NE(added->get(), unchanged->get());
  EXPECT_EQ((*added)->identities.size(), 2u);
  EXPECT_TRUE(index.find("Segunda", second.certificate.alias).value().found);

  testing::runTool("certutil", {"-D", "-d", "sql:" + fixture.databaseDir().string(), "-n", first.nickname});
  auto removed = index.find("Primeira", first.certificate.alias);
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(removed->found);
  EXPECT_EQ(removed->snapshot->identities.size(), 1u);
}

}  // namespace
}  // namespace zavivede::platform
