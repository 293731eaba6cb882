#include "platform/identity/batch_signer.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/console.h"
#include "base/environment.h"

namespace zavivede::platform {
namespace {

size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// What the caller and its helpers share. Digests are taken in order, so when
// one fails every digest before it has been taken already, and its outcome
// is in before the batch ends: the error kept is the one serial signing
// would have met first.
class Batch {
 public:
  Batch(const SigningKey& key, std::span<const DigestToSign> digests, std::function<void()> signedOne)
      : key_(key), digests_(digests), signatures_(digests.size()), signedOne_(std::move(signedOne)) {}

  // Signs digests until none is left to take. A helper that starts after the
  // caller has gone finds none, and touches neither key nor digests.
  void work() noexcept {
    for (;;) {
      size_t at = next_.fetch_add(1);
      if (at >= digests_.size()) return;
      std::optional<Error> error;
      if (!failed_.load()) error = signOne(at);
      if (!error) told();
      finish(at, std::move(error));
    }
  }

  // Waits until every digest taken is done; after that the key and the
  // digests are no longer used.
  Result<std::vector<std::vector<uint8_t>>> outcome() {
    std::unique_lock lock(lock_);
    allDone_.wait(lock, [&] { return done_ == digests_.size(); });
    if (firstFailure_) return std::unexpected(std::move(firstFailure_->second));
    return std::move(signatures_);
  }

 private:
  std::optional<Error> signOne(size_t at) noexcept {
    try {
      auto signature = key_.sign(digests_[at].hash, digests_[at].digest);
      if (!signature) return std::move(signature.error());
      signatures_[at] = std::move(*signature);
      return std::nullopt;
    } catch (const std::exception& error) {
      return Error(fmt::format("Signing failed: {}", error.what()));
    } catch (...) {
      return Error("Signing failed");
    }
  }

  void told() noexcept {
    if (!signedOne_) return;
    try {
      signedOne_();
    } catch (...) {
      // Only a word that the batch goes on: the signature stands.
    }
  }

  void finish(size_t at, std::optional<Error> error) noexcept {
    std::lock_guard guard(lock_);
    if (error) {
      failed_.store(true);
      if (!firstFailure_ || at < firstFailure_->first) firstFailure_.emplace(at, std::move(*error));
    }
    if (++done_ == digests_.size()) allDone_.notify_all();
  }

  const SigningKey& key_;
  std::span<const DigestToSign> digests_;
  std::vector<std::vector<uint8_t>> signatures_;  // each slot written by the one thread that took its digest
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex lock_;
  std::condition_variable allDone_;
  size_t done_ = 0;
  std::optional<std::pair<size_t, Error>> firstFailure_;
  std::function<void()> signedOne_;
};

// The key is asked only for batches worth sharing: the question may cost a
// call into its token.
size_t helpersFor(size_t digests, const SigningKey& key, const SigningThreads& threads) {
  if (!threads.helpers || threads.perBatch < 2 || digests < threads.fewestToShare) return 0;
  size_t width = std::min({threads.perBatch, key.parallelSignatures(), digests});
  return width > 1 ? width - 1 : 0;
}

// ZV_SIGNING_THREADS as a number of at least 1; anything else means no limit.
size_t threadLimitFromEnvironment() {
  // find() answers a view into the environment: it has to outlive the parse.
  const Environment environment = Environment::process();
  auto value = environment.find("ZV_SIGNING_THREADS");
  if (!value) return cores();
  size_t limit = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), limit);
  if (error != std::errc() || end != value->data() + value->size() || limit == 0) return cores();
  return limit;
}

}  // namespace

SigningPool::SigningPool() : helpers_(cores() > 1 ? std::make_unique<WorkerPool>(cores() - 1) : nullptr) {}

SigningPool::~SigningPool() = default;

SigningThreads SigningPool::threads() const {
  return SigningThreads{
      .helpers = helpers_.get(),
      .perBatch = std::min(cores(), threadLimitFromEnvironment()),
  };
}

void SigningPool::join() {
  if (helpers_) helpers_->join();
}

Result<std::vector<std::vector<uint8_t>>> signBatch(const SigningKey& key, std::span<const DigestToSign> digests,
                                                    const SigningThreads& threads) {
  if (auto elsewhere = key.signElsewhere(digests)) return std::move(*elsewhere);
  auto batch = std::make_shared<Batch>(key, digests, threads.onSigned);
  key.expectSignatures(digests.size());
  size_t helpers = helpersFor(digests.size(), key, threads);
  for (size_t i = 0; i < helpers; ++i) {
    try {
      threads.helpers->post([batch] { batch->work(); });
    } catch (const std::exception& error) {
      // The caller signs what the missing helper would have.
      console::log(fmt::format("Signing with {} threads fewer: {}", helpers - i, error.what()));
      break;
    }
  }
  batch->work();
  return batch->outcome();
}

}  // namespace zavivede::platform
