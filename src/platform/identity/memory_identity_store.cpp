#include "platform/identity/memory_identity_store.h"

#include <openssl/rsa.h>

#include <chrono>

#include <fmt/format.h>

#include "base/handles.h"
#include "base/openssl_error.h"

namespace zavivede::platform {
namespace {

std::string openSslError(std::string_view step) { return fmt::format("{}: {}", step, takeOpensslError()); }

const EVP_MD* digestOf(HashKind hash) {
  switch (hash) {
    case HashKind::Sha1: return EVP_sha1();
    case HashKind::Sha224: return EVP_sha224();
    case HashKind::Sha256: return EVP_sha256();
    case HashKind::Sha384: return EVP_sha384();
    case HashKind::Sha512: return EVP_sha512();
  }
  return nullptr;
}

class MemoryKey : public SigningKey {
 public:
  MemoryKey(MemoryIdentityStore::Entry entry, std::shared_ptr<MemoryIdentityStore::Usage> usage)
      : entry_(std::move(entry)), usage_(std::move(usage)) {}

  KeyKind kind() const override { return keyKindOf(entry_.key.get()); }

  Result<std::vector<uint8_t>> sign(HashKind hash, std::span<const uint8_t> digest) const override {
    Signing signing(*usage_, entry_.signersToMeet);
    if (auto failing = entry_.failingDigests.find(std::vector<uint8_t>(digest.begin(), digest.end()));
        failing != entry_.failingDigests.end()) {
      return fail(failing->second);
    }
    if (entry_.signingError && made_.load() >= entry_.signaturesBeforeFailure) return fail(*entry_.signingError);
    auto signature = signWithOpenSsl(entry_.key.get(), hash, digest);
    if (signature) {
      made_.fetch_add(1);
      usage_->signatures.fetch_add(1);
    }
    return signature;
  }

  size_t parallelSignatures() const override { return entry_.parallelSignatures; }

 private:
  // Counts a signature in the making for as long as it lives.
  class Signing {
   public:
    Signing(MemoryIdentityStore::Usage& usage, size_t toMeet) : usage_(usage) {
      std::unique_lock lock(usage_.lock);
      size_t now = ++usage_.signing;
      if (now > usage_.mostSignaturesAtOnce.load()) usage_.mostSignaturesAtOnce.store(now);
      usage_.changed.notify_all();
      usage_.changed.wait_for(lock, std::chrono::seconds(30), [&] { return usage_.mostSignaturesAtOnce >= toMeet; });
    }
    ~Signing() {
      std::lock_guard guard(usage_.lock);
      --usage_.signing;
    }
    Signing(const Signing&) = delete;
    Signing& operator=(const Signing&) = delete;

   private:
    MemoryIdentityStore::Usage& usage_;
  };

  MemoryIdentityStore::Entry entry_;
  std::shared_ptr<MemoryIdentityStore::Usage> usage_;
  mutable std::atomic<size_t> made_{0};
};

class MemoryIdentity : public Identity {
 public:
  MemoryIdentity(MemoryIdentityStore::Entry entry, std::shared_ptr<MemoryIdentityStore::Usage> usage)
      : entry_(std::move(entry)), usage_(std::move(usage)) {}

  Result<std::vector<uint8_t>> certificate() const override {
    if (entry_.certificateError) return fail(*entry_.certificateError);
    return entry_.certificateDer;
  }

  Result<std::unique_ptr<SigningKey>> privateKey() const override {
    usage_->keyFetches.fetch_add(1);
    if (entry_.keyError) return fail(*entry_.keyError);
    if (!entry_.key) return fail("The identity has no private key");
    return std::make_unique<MemoryKey>(entry_, usage_);
  }

 private:
  MemoryIdentityStore::Entry entry_;
  std::shared_ptr<MemoryIdentityStore::Usage> usage_;
};

}  // namespace

std::shared_ptr<EVP_PKEY> shareKey(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(PKey(key)); }

KeyKind keyKindOf(const EVP_PKEY* key) {
  if (!key) return KeyKind::Other;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return KeyKind::Rsa;
    case EVP_PKEY_EC: return KeyKind::Ec;
    default: return KeyKind::Other;
  }
}

Result<std::vector<uint8_t>> signWithOpenSsl(EVP_PKEY* key, HashKind hash, std::span<const uint8_t> digest) {
  KeyKind kind = keyKindOf(key);
  if (kind == KeyKind::Other) return fail("Unsupported key type");
  if (auto checked = checkDigestLength(hash, digest); !checked) return std::unexpected(checked.error());
  PKeyCtx context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context || EVP_PKEY_sign_init(context.get()) <= 0) return fail(openSslError("Cannot start signing"));
  if (kind == KeyKind::Rsa && EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
    return fail(openSslError("Cannot choose PKCS#1 v1.5 padding"));
  }
  if (EVP_PKEY_CTX_set_signature_md(context.get(), digestOf(hash)) <= 0) {
    return fail(openSslError("Cannot choose the hash"));
  }
  size_t length = 0;
  if (EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) <= 0) {
    return fail(openSslError("Signing failed"));
  }
  std::vector<uint8_t> signature(length);
  if (EVP_PKEY_sign(context.get(), signature.data(), &length, digest.data(), digest.size()) <= 0) {
    return fail(openSslError("Signing failed"));
  }
  signature.resize(length);
  return signature;
}

MemoryIdentityStore::MemoryIdentityStore() : usage_(std::make_shared<Usage>()) {}

void MemoryIdentityStore::add(Entry entry) {
  std::lock_guard guard(lock_);
  entries_.push_back(std::move(entry));
  ++changes_;
}

void MemoryIdentityStore::remove(const std::vector<uint8_t>& certificateDer) {
  std::lock_guard guard(lock_);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.certificateDer == certificateDer; });
  ++changes_;
}

void MemoryIdentityStore::failListing(std::string message) {
  std::lock_guard guard(lock_);
  listingError_ = std::move(message);
  ++changes_;
}

void MemoryIdentityStore::withoutChangeMark() {
  std::lock_guard guard(lock_);
  marked_ = false;
}

std::optional<uint64_t> MemoryIdentityStore::changeMark() {
  std::lock_guard guard(lock_);
  if (!marked_) return std::nullopt;
  return changes_;
}

Result<std::vector<std::unique_ptr<Identity>>> MemoryIdentityStore::identities() {
  std::lock_guard guard(lock_);
  usage_->listings.fetch_add(1);
  if (listingError_) return fail(*listingError_);
  std::vector<std::unique_ptr<Identity>> list;
  list.reserve(entries_.size());
  for (const Entry& entry : entries_) list.push_back(std::make_unique<MemoryIdentity>(entry, usage_));
  return list;
}

}  // namespace zavivede::platform
