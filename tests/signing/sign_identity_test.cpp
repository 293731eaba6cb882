/*
 * Checks batch signing from the choice of hash to the returned signatures. A test puts generated
 * identities in an in-memory store, asks for signatures by common name, alias and hexadecimal
 * digests, and verifies the result against the certificate or compares the error text. The store's
 * usage counters show what was done with the key, which the result alone cannot tell. Where the
 * output matters, a helper captures both streams and joins them, names first and log lines after.
 * Runs on one thread and on several must give the same results, errors and log.
 */
#include "signing/sign_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/identity/memory_identity_store.h"
#include "kit/batch_signing.h"
#include "signing/signing_test_support.h"
#include "kit/signature_check.h"
#include "kit/test_certs.h"

namespace zavivede::signing {
namespace {

using platform::HashKind;
using platform::MemoryIdentityStore;
using signing_test::entryFor;
using testing::TestCertificate;
using testing::TestKeyType;

// Makes a repeatable digest of the right size for the hash, as lowercase hex with two characters a
// byte. Byte i is seed * 13 + i * 29 modulo 256, so seed 1 gives 13, 42, 71 and the text starts
// with "0d2a47". Different seeds give different digests.
std::string digestHex(HashKind hash, uint8_t seed) {
  std::vector<uint8_t> digest(platform::digestSize(hash));
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(seed * 13 + i * 29);
  return testing::toHex(digest);
}

std::string upper(std::string text) {
  // The lambda takes an unsigned char because std::toupper is undefined for negative values, which
  // a plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Keys are slow to make: one of each kind serves every test.
const TestCertificate& rsaIdentity() {
  // Built on the first call and kept until the program ends. Each call returns the same object, so
  // the tests can tell the two identities apart by address.
  static const TestCertificate certificate = testing::makeCertificate("Maria RSA", TestKeyType::Rsa2048);
  return certificate;
}
const TestCertificate& ecIdentity() {
  static const TestCertificate certificate = testing::makeCertificate("Maria EC", TestKeyType::EcP256);
  return certificate;
}

// The outcome of one signing call with what it wrote: standard output first, then the log lines,
// whatever order they were written in.
struct Signed {
  Result<std::vector<std::string>> result;
  std::string out;
};

// The signing threads the agent lends its handlers, one pool for the tests.
platform::SigningThreads agentSigningThreads() {
  // The pool is static because the threads it lends are used after this function has returned.
  static platform::SigningPool pool;
  return pool.threads();
}

Signed signCapturing(platform::IdentityStore& store, std::string_view cn, std::string_view alias,
                     const std::vector<std::string>& hashes,
                     const platform::SigningThreads& threads = agentSigningThreads()) {
  // Common names go to standard output, "Hash Len" lines to the timestamped
  // log: both are returned, the log without its timestamps.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both captures are already open here and are closed right after the call, before a check can
  // report anything, so the text holds what this one call wrote.
  auto result = signWithMyIdentity(store, cn, alias, hashes, threads);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    // A last line without a line feed ends at the last character, so that start becomes err.size()
    // below and the loop stops.
    if (end == std::string::npos) end = err.size() - 1;
    // Drops the 20 characters of "YYYY/MM/DD hh:mm:ss " and keeps the line feed. For a line ending
    // in "Hash Len 64" with its line feed at index 31, the length is 31 + 1 - 0 - 20 = 12. The cut
    // relies on each line of standard error having that prefix, so a line written without it would
    // break this helper.
    out += err.substr(start + 20, end + 1 - start - 20);
    start = end + 1;
  }
  return {std::move(result), out};
}

TEST(SignWithMyIdentity, HashChosenByDigestLength) {
  EXPECT_EQ(hashForHexLength(40), HashKind::Sha1);
  EXPECT_EQ(hashForHexLength(56), HashKind::Sha224);
  EXPECT_EQ(hashForHexLength(64), HashKind::Sha256);
  EXPECT_EQ(hashForHexLength(96), HashKind::Sha384);
  EXPECT_EQ(hashForHexLength(128), HashKind::Sha512);
  // An unknown length is no error at this point: it falls back to SHA-256, and the digest is
  // refused later because its size does not fit.
  for (size_t other : {0u, 2u, 32u, 70u, 256u}) EXPECT_EQ(hashForHexLength(other), HashKind::Sha256) << other;
}

TEST(SignWithMyIdentity, SignsEveryDigestInOrderWithTheKeysScheme) {
  for (const TestCertificate* identity : {&rsaIdentity(), &ecIdentity()}) {
    MemoryIdentityStore store;
    store.add(entryFor(*identity));
    std::string cn = identity == &rsaIdentity() ? "Maria RSA" : "Maria EC";
    SCOPED_TRACE(cn);
    // The batch mixes lengths and letter case, so the hash has to be chosen for each digest and
    // not once for the batch.
    std::vector<std::string> hashes = {digestHex(HashKind::Sha256, 1), upper(digestHex(HashKind::Sha1, 2)),
                                       digestHex(HashKind::Sha384, 3), digestHex(HashKind::Sha512, 4),
                                       digestHex(HashKind::Sha256, 5)};
    auto [result, out] = signCapturing(store, cn, identity->alias, hashes);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_EQ(result->size(), hashes.size());
    for (size_t i = 0; i < hashes.size(); ++i) {
      const std::string& signature = (*result)[i];
      // toHex writes lowercase, so the text survives the round trip through bytes only if it was
      // lowercase hex already.
      EXPECT_EQ(signature, testing::toHex(testing::fromHex(signature))) << "lowercase hex";
      EXPECT_TRUE(testing::verifiesWithCertificate(identity->der, hashForHexLength(hashes[i].size()),
                                                   testing::fromHex(hashes[i]), testing::fromHex(signature)))
          << "digest " << i;
    }
    // The logged length counts hex characters, not bytes: 64 for the 32 bytes of a SHA-256 digest,
    // 40 for the 20 bytes of SHA-1.
    EXPECT_EQ(out, cn + "\nHash Len 64\nHash Len 40\nHash Len 96\nHash Len 128\nHash Len 64\n");
    EXPECT_EQ(store.usage().keyFetches, 1u);  // once for the whole batch
  }
}

TEST(SignWithMyIdentity, RsaSignatureHasTheModulusLengthAndIgnoresDigestCase) {
  MemoryIdentityStore store;
  store.add(entryFor(rsaIdentity()));
  std::string digest = digestHex(HashKind::Sha256, 7);
  auto lower = signWithMyIdentity(store, "Maria RSA", rsaIdentity().alias, {digest});
  auto mixed = signWithMyIdentity(store, "Maria RSA", rsaIdentity().alias, {upper(digest)});
  ASSERT_TRUE(lower.has_value());
  ASSERT_TRUE(mixed.has_value());
  ASSERT_EQ(lower->size(), 1u);
  // A 2048-bit modulus is 256 bytes, which is 512 hex characters.
  EXPECT_EQ(lower->front().size(), 512u);
  EXPECT_EQ(*lower, *mixed);  // PKCS#1 v1.5 is deterministic: the same digest bytes were signed
}

TEST(SignWithMyIdentity, BadDigestsFailTheWholeBatch) {
  struct Case {
    const char* what;
    std::string digest;
  };
  // Four of these are exactly as wrong as their label says and no more: "zz", the blank and "0x"
  // sit in texts of 64 characters, the right length for SHA-256, so only the characters can be the
  // reason for refusal. The 56 characters of SHA-224 do map to a known hash and are refused all
  // the same.
  const Case cases[] = {
      {"SHA-224 is refused", digestHex(HashKind::Sha224, 1)},
      {"70 characters: not a SHA-256 length", std::string(70, 'a')},
      {"empty", ""},
      {"odd length", std::string(63, 'a')},
      {"not hexadecimal", std::string(62, 'a') + "zz"},
      {"blank inside", std::string(30, 'a') + " " + std::string(33, 'a')},
      {"sign prefix", "0x" + std::string(62, 'a')},
  };
  for (const TestCertificate* identity : {&rsaIdentity(), &ecIdentity()}) {
    MemoryIdentityStore store;
    store.add(entryFor(*identity));
    std::string cn = identity == &rsaIdentity() ? "Maria RSA" : "Maria EC";
    for (const Case& c : cases) {
      SCOPED_TRACE(cn + ": " + c.what);
      // A good digest first: it is checked, logged and never signed.
      auto [result, out] = signCapturing(store, cn, identity->alias, {digestHex(HashKind::Sha256, 1), c.digest});
      ASSERT_FALSE(result.has_value());
      EXPECT_FALSE(result.error().message.empty());
      // The identity was found, so the error has to be about the digest.
      EXPECT_NE(result.error().message, "Couldn't find my identity");
      // The good digest's line comes directly after the name and its line feed: at index 10 for
      // "Maria RSA", which has 9 characters.
      EXPECT_EQ(out.find("Hash Len 64\n"), cn.size() + 1) << out;
    }
    // One store serves all the cases of an identity, so the zero covers every one of them: digests
    // are checked before the first signature is made.
    EXPECT_EQ(store.usage().signatures, 0u);
  }
}

// Batches of every size, serially and on four threads, for both key kinds:
// each signature verifies with its own digest, so one in the wrong place
// would fail, and the log has one line per digest in document order.
TEST(SignWithMyIdentity, BatchesOfEverySizeAreSignedInDocumentOrder) {
  testing::FourSigningThreads four;
  // A default-constructed SigningThreads lends no threads, and the batch is signed serially.
  const platform::SigningThreads serial{};
  for (const TestCertificate* identity : {&rsaIdentity(), &ecIdentity()}) {
    std::string cn = identity == &rsaIdentity() ? "Maria RSA" : "Maria EC";
    for (size_t size : testing::batchSizes()) {
      for (const platform::SigningThreads* threads : {&serial, &four.threads}) {
        SCOPED_TRACE(cn + ", " + std::to_string(size) + " digests, " + (threads == &serial ? "serial" : "parallel"));
        // A new store for each run starts the usage counters at zero, so the counts below belong
        // to this batch alone.
        MemoryIdentityStore store;
        store.add(entryFor(*identity));
        auto batch = testing::batchDigests(size);
        std::string expectedOut = cn + "\n";
        for (const auto& digest : batch) expectedOut += "Hash Len " + std::to_string(digest.size()) + "\n";
        auto [result, out] = signCapturing(store, cn, identity->alias, batch, *threads);
        EXPECT_TRUE(testing::signedInOrder(identity->der, batch, result));
        EXPECT_EQ(out, expectedOut);
        // The number of threads and of digests makes no difference: the key is fetched once and
        // shared by the batch.
        EXPECT_EQ(store.usage().keyFetches, 1u);
        EXPECT_EQ(store.usage().signatures, size);
      }
    }
  }
}

// A bad digest at position k of a long batch on four threads: the same error
// as serial signing gives, no signature, and none made.
TEST(SignWithMyIdentity, ABadDigestAnywhereInALongBatchFailsItWhole) {
  testing::FourSigningThreads four;
  for (const auto& bad : testing::badDigests()) {
    // The first, an inner and the last position of the hundred.
    for (size_t at : {size_t{0}, size_t{37}, size_t{99}}) {
      SCOPED_TRACE(bad.error + " at " + std::to_string(at));
      MemoryIdentityStore store;
      store.add(entryFor(rsaIdentity()));
      auto batch = testing::batchDigests(100);
      batch[at] = bad.digest;
      // This run is outside the capture, so its names and log lines stay out of the text compared
      // below. It uses the same store as the parallel run, and the signature count at the end
      // covers both.
      auto serial = signWithMyIdentity(store, "Maria RSA", rsaIdentity().alias, batch, zavivede::platform::SigningThreads{});
      auto [parallel, out] = signCapturing(store, "Maria RSA", rsaIdentity().alias, batch, four.threads);
      ASSERT_FALSE(serial.has_value());
      ASSERT_FALSE(parallel.has_value());
      EXPECT_NE(parallel.error().message.find(bad.error), std::string::npos) << parallel.error().message;
      EXPECT_EQ(parallel.error().message, serial.error().message);
      EXPECT_EQ(store.usage().signatures, 0u);
      // The lines of the digests up to the bad one, the bad one's too when it
      // is hexadecimal.
      bool decodes = bad.error != "hex digit" && bad.error != "odd length";
      std::string expectedOut = "Maria RSA\n";
      // Decoding comes before the log line and the length check after it. A wrong length at
      // position 37 therefore leaves 38 lines, while a wrong hex digit there leaves 37.
      for (size_t i = 0; i < at + (decodes ? 1 : 0); ++i) {
        expectedOut += "Hash Len " + std::to_string(batch[i].size()) + "\n";
      }
      EXPECT_EQ(out, expectedOut);
    }
  }
}

// The store fails to sign the digest at position k: the whole batch fails
// with the store's error, on four threads as serially.
TEST(SignWithMyIdentity, AFailedSignatureAnywhereInALongBatchFailsItWhole) {
  testing::FourSigningThreads four;
  const platform::SigningThreads serial{};
  for (size_t at : {size_t{0}, size_t{37}, size_t{99}}) {
    for (const platform::SigningThreads* threads : {&serial, &four.threads}) {
      SCOPED_TRACE(std::to_string(at) + (threads == &serial ? " serial" : " parallel"));
      auto batch = testing::batchDigests(100);
      auto entry = entryFor(ecIdentity());
      // The failure is tied to the bytes of the digest and not to a count of signatures, so the
      // same document fails whichever thread takes it and in whatever order.
      entry.failingDigests[testing::fromHex(batch[at])] = "the token was removed";
      MemoryIdentityStore store;
      store.add(entry);
      auto result = signWithMyIdentity(store, "Maria EC", ecIdentity().alias, batch, *threads);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, "the token was removed");
    }
  }
}

TEST(SignWithMyIdentity, DigestErrorsSayWhatIsWrong) {
  MemoryIdentityStore store;
  store.add(entryFor(rsaIdentity()));
  // Gives "signed" when no error came back. None of the texts searched for occurs in it, so an
  // unexpected success fails the check instead of reading an absent error.
  auto error = [&](const std::string& digest) {
    auto result = signWithMyIdentity(store, "Maria RSA", rsaIdentity().alias, {digest});
    return result ? std::string("signed") : result.error().message;
  };
  EXPECT_NE(error(digestHex(HashKind::Sha224, 1)).find("SHA-224"), std::string::npos);
  // The message counts decoded bytes: 70 characters are 35 bytes.
  EXPECT_NE(error(std::string(70, 'a')).find("35 bytes"), std::string::npos);
  EXPECT_NE(error(std::string(63, 'a')).find("odd length"), std::string::npos);
  EXPECT_NE(error(std::string(62, 'a') + "zz").find("hex digit"), std::string::npos);
}

TEST(SignWithMyIdentity, FindsTheIdentityOnlyByExactCommonNameAndAlias) {
  MemoryIdentityStore store;
  store.add(entryFor(rsaIdentity()));
  store.add(entryFor(ecIdentity()));
  const std::string& alias = rsaIdentity().alias;
  struct Case {
    const char* what;
    std::string cn;
    std::string alias;
  };
  // The lookup compares both texts whole and with their case. The alias is 64 lowercase hex
  // characters, so its first 63 are a prefix and must not match, and a name and alias taken from
  // two different identities must not match either.
  const Case cases[] = {
      {"alias in upper case", "Maria RSA", upper(alias)},
      {"common name in other case", "maria rsa", alias},
      {"common name of another identity", "Maria EC", alias},
      {"prefix of the common name", "Maria", alias},
      {"prefix of the alias", "Maria RSA", alias.substr(0, 63)},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [result, out] = signCapturing(store, c.cn, c.alias, {digestHex(HashKind::Sha256, 1)});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Couldn't find my identity");
    // Every readable identity is written out, matching or not; nothing is signed.
    EXPECT_EQ(out, "Maria RSA\nMaria EC\n");
  }
  // The counters cover all six lookups: without a match the store is not even asked for a key.
  EXPECT_EQ(store.usage().keyFetches, 0u);
  EXPECT_EQ(store.usage().signatures, 0u);

  MemoryIdentityStore empty;
  // The identity is looked up before the digests matter, so an empty batch still fails when
  // nothing matches.
  auto none = signWithMyIdentity(empty, "Maria RSA", alias, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "Couldn't find my identity");
}

TEST(SignWithMyIdentity, NoDigestsGiveNoSignaturesOnceTheIdentityIsFound) {
  MemoryIdentityStore store;
  store.add(entryFor(ecIdentity()));
  auto result = signWithMyIdentity(store, "Maria EC", ecIdentity().alias, {});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(result->empty());
}

TEST(SignWithMyIdentity, LastMatchingIdentityInStoreOrderIsUsed) {
  // The same certificate under two identities; only one of them can sign.
  MemoryIdentityStore::Entry working = entryFor(rsaIdentity());
  MemoryIdentityStore::Entry broken = entryFor(rsaIdentity());
  broken.keyError = "this identity's key is unavailable";

  MemoryIdentityStore brokenLast;
  brokenLast.add(working);
  brokenLast.add(broken);
  // There is no falling back to the earlier identity, although it has the same certificate and a
  // working key.
  auto failed = signWithMyIdentity(brokenLast, "Maria RSA", rsaIdentity().alias, {digestHex(HashKind::Sha256, 1)});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "this identity's key is unavailable");

  MemoryIdentityStore workingLast;
  workingLast.add(broken);
  workingLast.add(working);
  // With the order reversed the same two entries succeed, so the position in the store decides and
  // the first entry's key error goes unnoticed.
  auto signedOk = signWithMyIdentity(workingLast, "Maria RSA", rsaIdentity().alias, {digestHex(HashKind::Sha256, 1)});
  EXPECT_TRUE(signedOk.has_value());
}

TEST(SignWithMyIdentity, UnreadableIdentitiesAreSkipped) {
  MemoryIdentityStore store;
  store.add({.certificateDer = {0xde, 0xad}, .key = ecIdentity().key});
  store.add({.certificateDer = rsaIdentity().der, .key = rsaIdentity().key, .certificateError = "gone"});
  store.add(entryFor(ecIdentity()));
  auto [result, out] = signCapturing(store, "Maria EC", ecIdentity().alias, {digestHex(HashKind::Sha256, 1)});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // Neither skipped entry leaves a trace: no name is printed for the one that cannot be parsed or
  // for the one whose certificate the store fails to hand over.
  EXPECT_EQ(out, "Maria EC\nHash Len 64\n");

  // ...even when the only identity with the name is unreadable.
  auto missing = signWithMyIdentity(store, "Maria RSA", rsaIdentity().alias, {digestHex(HashKind::Sha256, 1)});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Couldn't find my identity");
}

TEST(SignWithMyIdentity, StoreFailuresEndTheOperationWithTheirError) {
  {
    MemoryIdentityStore store;
    store.add(entryFor(rsaIdentity()));
    // Unlike listCertificates, which turns this failure into an empty list, signing passes the
    // store's own error on.
    store.failListing("the store cannot be read");
    auto result = signWithMyIdentity(store, "Maria RSA", rsaIdentity().alias, {digestHex(HashKind::Sha256, 1)});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "the store cannot be read");
  }
  {
    // The third signature fails: the two made before it are not returned.
    // (Serially: which digest is third is up to the threads otherwise.)
    MemoryIdentityStore store;
    auto entry = entryFor(rsaIdentity());
    entry.signingError = "the token was removed";
    entry.signaturesBeforeFailure = 2;
    store.add(entry);
    std::vector<std::string> hashes(4, digestHex(HashKind::Sha256, 1));
    auto result = signWithMyIdentity(store, "Maria RSA", rsaIdentity().alias, hashes, zavivede::platform::SigningThreads{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "the token was removed");
    // The two signatures were really made, yet the caller gets an error and no partial list.
    EXPECT_EQ(store.usage().signatures, 2u);
  }
}

TEST(SignWithMyIdentity, KeysOtherThanRsaAndEcAreRefused) {
  auto edwards = testing::makeCertificate("Maria Ed25519", TestKeyType::Ed25519);
  MemoryIdentityStore store;
  store.add(entryFor(edwards));
  auto result = signWithMyIdentity(store, "Maria Ed25519", edwards.alias, {digestHex(HashKind::Sha256, 1)});
  ASSERT_FALSE(result.has_value());
  // The identity itself is found by name and alias, and it is the kind of its key that ends the
  // call.
  EXPECT_EQ(result.error().message, "Unsupported key type");
}

}  // namespace
}  // namespace zavivede::signing
