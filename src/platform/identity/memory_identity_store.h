#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/identity/identity_store.h"

namespace zavivede::platform {

// An identity store held in memory, with OpenSSL keys. Besides what a real
// store holds it can model what one rarely shows on demand: a certificate that
// cannot be read or parsed, the same certificate under two identities, a key
// that cannot be fetched, a signature that fails part-way through a batch, a
// key that signs one digest at a time.
class MemoryIdentityStore : public IdentityStore {
 public:
  struct Entry {
    std::vector<uint8_t> certificateDer;  // kept as given, parsable or not
    std::shared_ptr<EVP_PKEY> key;        // null: the identity has no usable key
    std::optional<std::string> certificateError;  // reading the certificate fails
    std::optional<std::string> keyError;          // fetching the key fails
    std::optional<std::string> signingError;      // signing fails with this message...
    size_t signaturesBeforeFailure = 0;           // ...after this many good ones per fetched key
    std::map<std::vector<uint8_t>, std::string> failingDigests;  // signing these fails with their message
    size_t parallelSignatures = kAnyNumberOfSignatures;  // what the key says it can make at once
    // Every signature waits until this many are being made at the same time
    // (or a generous time has passed), to show that a batch is really spread
    // over that many threads.
    size_t signersToMeet = 0;
  };

  // Totals over every identity handed out, for checking how the store is used.
  struct Usage {
    std::atomic<size_t> listings{0};
    std::atomic<size_t> keyFetches{0};
    std::atomic<size_t> signatures{0};
    std::atomic<size_t> mostSignaturesAtOnce{0};

    // Signatures being made now; guarded by the lock.
    std::mutex lock;
    std::condition_variable changed;
    size_t signing = 0;
  };

  MemoryIdentityStore();

  // Appends an identity; the store keeps the order of appending.
  void add(Entry entry);
  // Removes every identity with this certificate.
  void remove(const std::vector<uint8_t>& certificateDer);
  // From now on listing the identities fails with the message.
  void failListing(std::string message);
  // From now on the store has no change mark: it is listed every time.
  void withoutChangeMark();

  const Usage& usage() const { return *usage_; }

  Result<std::vector<std::unique_ptr<Identity>>> identities() override;
  // Moves with every add, remove and failListing.
  std::optional<uint64_t> changeMark() override;

 private:
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
  std::optional<std::string> listingError_;
  uint64_t changes_ = 0;
  bool marked_ = true;
  std::shared_ptr<Usage> usage_;
};

// Owns an OpenSSL key the way the store expects it.
std::shared_ptr<EVP_PKEY> shareKey(EVP_PKEY* key);

// Signs with an OpenSSL key the way every store does: PKCS#1 v1.5 with the
// hash's DigestInfo for RSA, ECDSA in DER for EC, anything else refused.
Result<std::vector<uint8_t>> signWithOpenSsl(EVP_PKEY* key, HashKind hash, std::span<const uint8_t> digest);

KeyKind keyKindOf(const EVP_PKEY* key);

}  // namespace zavivede::platform
