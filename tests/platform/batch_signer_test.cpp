/*
 * Checks that signBatch returns signatures in the order of the digests and keeps to the limits of
 * the key, the batch and the pool. Most tests sign through MemoryKey, whose store counts
 * signatures and can make signers wait for each other or fail chosen digests; ThreadRecordingKey
 * instead notes which threads called it. The caller's thread signs too, so a pool of three helpers
 * gives four signers. The last two tests take their threads from SigningPool, whose answer depends
 * on the cores and the environment.
 */
#include "platform/identity/batch_signer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/identity/memory_identity_store.h"
#include "kit/signature_check.h"
#include "kit/test_certs.h"

namespace zavivede::platform {
namespace {

using testing::TestCertificate;
using testing::TestKeyType;

// The static is made once, on first use, so every MemoryKey holds the same key and
// expectSignedInOrder can check against it.
const TestCertificate& rsaIdentity() {
  static const TestCertificate certificate = testing::makeCertificate("Lote RSA", TestKeyType::Rsa2048);
  return certificate;
}

// A different SHA-256 digest at every position.
std::vector<DigestToSign> digests(size_t count) {
  std::vector<DigestToSign> out;
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> digest(32);
    // The cast keeps the value modulo 256: digest 0 starts with 5, digest 1 with 102, digest 3
    // with 296 - 256 = 40. As 97 is odd, the first bytes of up to 256 digests all differ.
    for (size_t b = 0; b < digest.size(); ++b) digest[b] = static_cast<uint8_t>(i * 97 + b * 3 + 5);
    out.push_back({HashKind::Sha256, digest});
  }
  return out;
}

// Throws instead of asserting, because gtest's fatal assertions need a function that returns void.
std::unique_ptr<SigningKey> keyOf(MemoryIdentityStore& store) {
  auto identities = store.identities();
  if (!identities || identities->size() != 1) throw std::logic_error("one identity expected");
  auto key = identities->front()->privateKey();
  if (!key) throw std::logic_error(key.error().message);
  return std::move(*key);
}

struct MemoryKey {
  MemoryIdentityStore store;
  std::unique_ptr<SigningKey> key;

  explicit MemoryKey(MemoryIdentityStore::Entry entry) {
    // These two replace whatever the entry held, so callers set only the behaviour they want, such
    // as signersToMeet.
    entry.certificateDer = rsaIdentity().der;
    entry.key = rsaIdentity().key;
    store.add(std::move(entry));
    key = keyOf(store);
  }
};

void expectSignedInOrder(const std::vector<DigestToSign>& digests,
                         const Result<std::vector<std::vector<uint8_t>>>& signatures) {
  ASSERT_TRUE(signatures.has_value()) << signatures.error().message;
  // The loop indexes signatures by digest position, so the sizes must match first. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(signatures->size(), digests.size());
  for (size_t i = 0; i < digests.size(); ++i) {
    EXPECT_TRUE(testing::isPkcs1v15Signature(rsaIdentity().key.get(), digests[i].hash, digests[i].digest,
                                             (*signatures)[i]))
        << "digest " << i;
  }
}

// A key that signs by copying the digest, remembers the threads it was
// called on, and throws on one digest.
class ThreadRecordingKey : public SigningKey {
 public:
  KeyKind kind() const override { return KeyKind::Rsa; }
  size_t parallelSignatures() const override { return kAnyNumberOfSignatures; }

  Result<std::vector<uint8_t>> sign(HashKind, std::span<const uint8_t> digest) const override {
    {
      std::lock_guard guard(lock_);
      threads_.insert(std::this_thread::get_id());
    }
    // The four-iterator form compares the lengths too. The thread is already noted here, so a call
    // that throws still counts in threads().
    if (throwOn && std::equal(digest.begin(), digest.end(), throwOn->begin(), throwOn->end())) {
      throw std::runtime_error("the token went away");
    }
    return std::vector<uint8_t>(digest.begin(), digest.end());
  }

  std::set<std::thread::id> threads() const {
    std::lock_guard guard(lock_);
    return threads_;
  }

  std::optional<std::vector<uint8_t>> throwOn;

 private:
  mutable std::mutex lock_;
  mutable std::set<std::thread::id> threads_;
};

TEST(BatchSigner, SpreadsABatchOverTheThreadsGiven) {
  // Every signature waits until four are being made at once: the batch is
  // done only if four threads really sign it together.
  MemoryKey memory({.signersToMeet = 4});
  WorkerPool pool(3);
  auto batch = digests(40);
  auto signatures = signBatch(*memory.key, batch, {.helpers = &pool, .perBatch = 4});
  expectSignedInOrder(batch, signatures);
  EXPECT_EQ(memory.store.usage().mostSignaturesAtOnce, 4u);
  EXPECT_EQ(memory.store.usage().signatures, 40u);
}

TEST(BatchSigner, NeverSignsMoreAtOnceThanTheKeyCan) {
  struct Case {
    size_t keyCan;
    size_t meet;  // signatures that wait for each other: the most the key may see
  };
  for (Case c : {Case{1, 0}, Case{2, 2}, Case{3, 3}}) {
    SCOPED_TRACE(c.keyCan);
    // Seven helpers and perBatch 8 would allow eight signatures at once, so the key's own limit of
    // 1, 2 or 3 decides. Signers that wait for each other let the check below ask for the exact
    // number, not just an upper bound.
    MemoryKey memory({.parallelSignatures = c.keyCan, .signersToMeet = c.meet});
    WorkerPool pool(7);
    auto batch = digests(30);
    expectSignedInOrder(batch, signBatch(*memory.key, batch, {.helpers = &pool, .perBatch = 8}));
    EXPECT_EQ(memory.store.usage().mostSignaturesAtOnce, c.keyCan);
  }
}

TEST(BatchSigner, ShortBatchesStayOnTheCallersThread) {
  WorkerPool pool(3);
  for (size_t size = 0; size <= kFewestDigestsToShare + 20; ++size) {
    SCOPED_TRACE(size);
    ThreadRecordingKey key;
    auto batch = digests(size);
    auto signatures = signBatch(key, batch, {.helpers = &pool, .perBatch = 4});
    ASSERT_TRUE(signatures.has_value());
    ASSERT_EQ(signatures->size(), size);
    for (size_t i = 0; i < size; ++i) EXPECT_EQ((*signatures)[i], batch[i].digest);
    // From the threshold on, which threads get a digest depends on timing, so only the signatures
    // are checked there. An empty batch must not call the key at all.
    if (size < kFewestDigestsToShare) {
      EXPECT_EQ(key.threads(), (size == 0 ? std::set<std::thread::id>{}
                                          : std::set<std::thread::id>{std::this_thread::get_id()}));
    }
  }
  // Without helpers every batch is the caller's.
  ThreadRecordingKey alone;
  auto batch = digests(100);
  ASSERT_TRUE(signBatch(alone, batch, {}).has_value());
  EXPECT_EQ(alone.threads(), std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(BatchSigner, TheErrorIsThatOfTheFirstFailingDigestInOrder) {
  auto batch = digests(100);
  MemoryKey memory({.failingDigests = {{batch[40].digest, "forty went wrong"}, {batch[60].digest, "sixty went wrong"}}});
  WorkerPool pool(3);
  // Another thread may reach digest 60 before digest 40 has failed, so the rounds repeat that
  // race; the lower position must win each time.
  for (int round = 0; round < 20; ++round) {
    auto signatures = signBatch(*memory.key, batch, {.helpers = &pool, .perBatch = 4});
    ASSERT_FALSE(signatures.has_value());
    EXPECT_EQ(signatures.error().message, "forty went wrong") << "round " << round;
  }
  // Serially the same, and nothing past the failure is signed.
  MemoryKey serial({.failingDigests = {{batch[40].digest, "forty went wrong"}}});
  auto failed = signBatch(*serial.key, batch, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "forty went wrong");
  // Digests 0 to 39 are signed, and number 40 fails without being counted.
  EXPECT_EQ(serial.store.usage().signatures, 40u);
}

TEST(BatchSigner, AnExceptionOfTheKeyFailsItsDigestOnWhicheverThread) {
  WorkerPool pool(3);
  auto batch = digests(100);
  for (size_t at : {size_t{0}, size_t{50}, size_t{99}}) {
    SCOPED_TRACE(at);
    ThreadRecordingKey key;
    key.throwOn = batch[at].digest;
    auto signatures = signBatch(key, batch, {.helpers = &pool, .perBatch = 4});
    ASSERT_FALSE(signatures.has_value());
    // The key throws only the text after the colon; signBatch turns the exception into an error
    // result and adds the prefix.
    EXPECT_EQ(signatures.error().message, "Signing failed: the token went away");
  }
}

TEST(BatchSigner, ABusyPoolDoesNotHoldTheCallerBack) {
  WorkerPool pool(1);
  std::latch release(1);
  std::latch blocked(1);
  pool.post([&] {
    blocked.count_down();
    release.wait();
  });
  // Without this wait the pool's only thread might still be free to join the batch, and the count
  // of 1 below would depend on timing.
  blocked.wait();
  {
    // The helper waits behind the blocked task; the caller signs it all and
    // leaves, and the helper later finds nothing left to take.
    MemoryKey memory({});
    auto batch = digests(20);
    expectSignedInOrder(batch, signBatch(*memory.key, batch, {.helpers = &pool, .perBatch = 2}));
    EXPECT_EQ(memory.store.usage().mostSignaturesAtOnce, 1u);
  }
  // The key and the batch are gone by now, so the queued helper must not touch them when it
  // finally runs.
  release.count_down();
  pool.waitIdle();
}

TEST(BatchSigner, ConcurrentBatchesShareTheBoundedThreads) {
  MemoryKey memory({});
  WorkerPool pool(2);
  const SigningThreads threads{.helpers = &pool, .perBatch = 3};
  auto batch = digests(30);
  constexpr size_t kCallers = 8;
  // Sized before the threads start, so each writes its own element without a lock and nothing
  // moves. The results are read only after every join.
  std::vector<std::optional<Result<std::vector<std::vector<uint8_t>>>>> results(kCallers);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] { results[c] = signBatch(*memory.key, batch, threads); });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    expectSignedInOrder(batch, *result);
  }
  EXPECT_LE(pool.threads(), 2u);
  // Each of the 8 callers signs on its own thread and the pool adds at most 2, giving 10; perBatch
  // 3 alone would allow 8 * 3 = 24.
  EXPECT_LE(memory.store.usage().mostSignaturesAtOnce, kCallers + 2);
}

TEST(BatchSigner, TheAgentsPoolFollowsTheCoresAndZvSigningThreads) {
  // hardware_concurrency may return 0 when the number is unknown.
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  SigningPool pool;
  // One pool answers every case, so the variable has to be read at each threads() call, not once
  // at construction.
  auto perBatchWith = [&pool](const char* value) {
    if (value) {
      ::setenv("ZV_SIGNING_THREADS", value, 1);
    } else {
      ::unsetenv("ZV_SIGNING_THREADS");
    }
    size_t perBatch = pool.threads().perBatch;
    ::unsetenv("ZV_SIGNING_THREADS");
    return perBatch;
  };
  EXPECT_EQ(perBatchWith(nullptr), cores);
  EXPECT_EQ(perBatchWith("1"), 1u);
  EXPECT_EQ(perBatchWith("2"), std::min<size_t>(2, cores));
  EXPECT_EQ(perBatchWith("1000"), cores);
  // A value that is not wholly a positive number counts as unset.
  for (const char* ignored : {"", "0", "two", "2x", "-1"}) EXPECT_EQ(perBatchWith(ignored), cores) << ignored;
  EXPECT_EQ(pool.threads().helpers != nullptr, cores > 1);
  EXPECT_EQ(pool.threads().fewestToShare, kFewestDigestsToShare);
}

TEST(BatchSigner, TheAgentsPoolJoinsItsThreadsAndLaterBatchesStayOnTheirCaller) {
  MemoryKey memory(MemoryIdentityStore::Entry{});
  auto batch = digests(12);
  SigningPool pool;
  // This copy is used again after join, so its helpers pointer must stay valid while pool lives.
  // On a single core it is null.
  SigningThreads threads = pool.threads();
  threads.perBatch = 4;
  expectSignedInOrder(batch, signBatch(*memory.key, batch, threads));
  pool.join();
  if (threads.helpers) {
    EXPECT_EQ(threads.helpers->threads(), 0u);
  }
  // Every digest is still signed, on the caller's thread.
  expectSignedInOrder(batch, signBatch(*memory.key, batch, threads));
}

}  // namespace
}  // namespace zavivede::platform
