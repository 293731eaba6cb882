// Batches signed on several threads through NSS: keys of the NSS database,
// and keys on a PKCS#11 token (SoftHSM2) that NSS reaches through a module
// as it reaches a smart card. Every signature is checked with OpenSSL.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/identity/batch_signer.h"
#include "platform/identity/nss_identity_store.h"
#include "signing/sign_identity.h"
#include "kit/agent_process.h"
#include "kit/batch_signing.h"
#include "kit/nss_store.h"
#include "kit/nss_token.h"
#include "kit/softhsm_token.h"
#include "kit/test_certs.h"
#include "kit/token_identity.h"

namespace zavivede {
namespace {

using platform::NssIdentityStore;
using platform::SigningThreads;
using testing::NssTestStore;
using testing::TempDir;
using testing::TestCertificate;
using testing::TestKeyType;

struct Identity {
  std::string cn;
  const TestCertificate* certificate;
};

// Every batch size, serially and on four threads: all signatures verify, in
// document order.
void signEveryBatchSize(platform::IdentityStore& store, const std::vector<Identity>& identities) {
  testing::FourSigningThreads four;
  const SigningThreads serial{};
  for (const Identity& identity : identities) {
    for (size_t size : testing::batchSizes()) {
      for (const SigningThreads* threads : {&serial, &four.threads}) {
        SCOPED_TRACE(identity.cn + ", " + std::to_string(size) + " digests, " +
                     (threads == &serial ? "serial" : "four threads"));
        auto digests = testing::batchDigests(size);
        EXPECT_TRUE(testing::signedInOrder(
            identity.certificate->der, digests,
            signing::signWithMyIdentity(store, identity.cn, identity.certificate->alias, digests, *threads)));
      }
    }
  }
}

// A bad digest at position k of a long batch fails it as it fails a serial
// one: the same error, no signature.
void failInTheMiddle(platform::IdentityStore& store, const Identity& identity) {
  testing::FourSigningThreads four;
  for (const auto& bad : testing::badDigests()) {
    for (size_t at : {size_t{0}, size_t{37}, size_t{99}}) {
      SCOPED_TRACE(bad.error + " at " + std::to_string(at));
      auto digests = testing::batchDigests(100);
      digests[at] = bad.digest;
      auto serial = signing::signWithMyIdentity(store, identity.cn, identity.certificate->alias, digests, zavivede::platform::SigningThreads{});
      auto parallel =
          signing::signWithMyIdentity(store, identity.cn, identity.certificate->alias, digests, four.threads);
      ASSERT_FALSE(serial.has_value());
      ASSERT_FALSE(parallel.has_value());
      EXPECT_NE(parallel.error().message.find(bad.error), std::string::npos) << parallel.error().message;
      EXPECT_EQ(parallel.error().message, serial.error().message);
    }
  }
}

TEST(NssBatchSigning, DatabaseKeysSignEveryBatchSizeInOrder) {
  TempDir home;
  NssTestStore fixture(home.path());
  const auto& rsa = fixture.addIdentity("Lote RSA", TestKeyType::Rsa2048);
  const auto& ec = fixture.addIdentity("Lote EC", TestKeyType::EcP256);
  NssIdentityStore store(fixture.databaseDir());
  signEveryBatchSize(store, {{rsa.cn, &rsa.certificate}, {ec.cn, &ec.certificate}});
}

TEST(NssBatchSigning, DatabaseKeysFailABatchWithABadDigestAnywhere) {
  TempDir home;
  NssTestStore fixture(home.path());
  const auto& rsa = fixture.addIdentity("Lote RSA", TestKeyType::Rsa2048);
  NssIdentityStore store(fixture.databaseDir());
  failInTheMiddle(store, {rsa.cn, &rsa.certificate});
}

// The database's keys can make any number of signatures at once.
TEST(NssBatchSigning, DatabaseKeysSignInParallel) {
  TempDir home;
  NssTestStore fixture(home.path());
  fixture.addIdentity("Lote EC", TestKeyType::EcP256);
  NssIdentityStore store(fixture.databaseDir());
  auto identities = store.identities();
  ASSERT_TRUE(identities.has_value());
  ASSERT_EQ(identities->size(), 1u);
  auto key = identities->front()->privateKey();
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_EQ((*key)->parallelSignatures(), platform::kAnyNumberOfSignatures);
}

// A token on a module that NSS loads, holding an RSA and an EC identity.
class TokenStore {
 public:
  explicit TokenStore(unsigned long sessionLimit)
      : rsa_(testing::makeCertificate("Cartao RSA", TestKeyType::Rsa2048)),
        ec_(testing::makeCertificate("Cartao EC", TestKeyType::EcP256)),
        fixture_(home_.path()),
        store_(fixture_.databaseDir()) {
    CK_SLOT_ID slot = hsm_.slot(testing::kPersonalToken);
    testing::storeTokenIdentity(hsm_, slot, rsa_, "Cartao RSA");
    testing::storeTokenIdentity(hsm_, slot, ec_, "Cartao EC");
    shim_.limitSessions(sessionLimit);
    auto none = store_.identities();  // opens NSS on the empty database
    if (!none || !none->empty()) throw std::runtime_error("the database should be empty");
    module_.emplace(testing::TokenShim::path(), testing::kPersonalToken, testing::kTokenUserPin);
  }

  NssIdentityStore& store() { return store_; }
  const testing::TokenShim& shim() const { return shim_; }
  std::vector<Identity> identities() const { return {{"Cartao RSA", &rsa_}, {"Cartao EC", &ec_}}; }

  // What the token's keys say they can do at once.
  std::vector<size_t> parallelSignatures() {
    std::vector<size_t> out;
    auto identities = store_.identities();
    if (!identities) return out;
    for (const auto& identity : *identities) {
      auto key = identity->privateKey();
      if (key) out.push_back((*key)->parallelSignatures());
    }
    return out;
  }

 private:
  TestCertificate rsa_;
  TestCertificate ec_;
  testing::SoftHsm hsm_;
  testing::TokenShim shim_;
  TempDir home_;
  NssTestStore fixture_;
  NssIdentityStore store_;
  std::optional<testing::NssTokenModule> module_;  // leaves NSS before the store closes it
};

TEST(NssBatchSigning, TokenKeysSignEveryBatchSizeInOrder) {
  TokenStore token(0);
  EXPECT_EQ(token.parallelSignatures(),
            (std::vector<size_t>{platform::kAnyNumberOfSignatures, platform::kAnyNumberOfSignatures}));
  signEveryBatchSize(token.store(), token.identities());
  EXPECT_GT(token.shim().signatures(), 0u) << "the token signed";
}

TEST(NssBatchSigning, TokenKeysFailABatchWithABadDigestAnywhere) {
  TokenStore token(0);
  failInTheMiddle(token.store(), token.identities().front());
  EXPECT_EQ(token.shim().signatures(), 0u) << "nothing is signed once a digest is bad";
}

// A card that holds one session at a time signs one digest after the other,
// without an error, however many threads the batch could have.
TEST(NssBatchSigning, AOneSessionTokenSignsSerially) {
  TokenStore token(1);
  EXPECT_EQ(token.parallelSignatures(), (std::vector<size_t>{1, 1}));
  signEveryBatchSize(token.store(), token.identities());

  // Two transactions at once on the card: NSS takes turns on its one session.
  testing::FourSigningThreads four;
  const Identity identity = token.identities().front();
  auto digests = testing::batchDigests(20);
  std::optional<Result<std::vector<std::string>>> other;
  std::thread otherRequest([&] {
    other = signing::signWithMyIdentity(token.store(), identity.cn, identity.certificate->alias, digests,
                                        four.threads);
  });
  auto mine =
      signing::signWithMyIdentity(token.store(), identity.cn, identity.certificate->alias, digests, four.threads);
  otherRequest.join();
  EXPECT_TRUE(testing::signedInOrder(identity.certificate->der, digests, mine));
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(testing::signedInOrder(identity.certificate->der, digests, *other));

  EXPECT_GT(token.shim().signatures(), 0u);
  EXPECT_EQ(token.shim().mostSignaturesAtOnce(), 1u);
}

}  // namespace
}  // namespace zavivede
