#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/worker_pool.h"
#include "platform/identity/identity_store.h"

// Signing the digests of one transaction on several cores at once. An NSS
// RSA-2048 signature takes milliseconds of one core, so a batch of hundreds
// keeps a user waiting for seconds while the other cores idle.
namespace zavivede::platform {

// Handing a digest to another thread costs tens of microseconds; a signature
// at least that much, an RSA one milliseconds. Batches shorter than this stay
// on the caller's thread all the same: for one or two digests of a fast key a
// second thread saves nothing worth its wake-up (bench/sign_batch.sh
// measures it).
inline constexpr size_t kFewestDigestsToShare = 3;

// Where a batch may find threads besides its caller's.
struct SigningThreads {
  // Threads shared by every batch that help the callers; null: every batch is
  // signed on its caller's thread alone.
  WorkerPool* helpers = nullptr;
  // Threads one batch uses at most, its caller's own included.
  size_t perBatch = 1;
  // Shorter batches are signed on the caller's thread alone.
  size_t fewestToShare = kFewestDigestsToShare;
  // Told after each signature made, on the thread that made it: whoever
  // waits for a long batch from afar learns that it goes on.
  std::function<void()> onSigned;
};

// The agent's signing threads: one fewer than the machine has cores,
// started when needed and shared by all batches, so that many transactions
// signed at once never make more threads than that beside their own. A batch
// uses as many threads as there are cores. Its owner outlives every batch
// signed on it; its threads are joined when it goes.
class SigningPool {
 public:
  SigningPool();
  ~SigningPool();
  SigningPool(const SigningPool&) = delete;
  SigningPool& operator=(const SigningPool&) = delete;

  // ZV_SIGNING_THREADS, read at every call, lowers the threads of a batch
  // (1: every batch is signed on its caller's thread alone). It is not a
  // setting for users: the signing benchmark sets it to compare serial and
  // parallel signing.
  SigningThreads threads() const;

  // Ends what runs on the helpers and joins them; batches signed later stay
  // on their callers' threads.
  void join();

 private:
  std::unique_ptr<WorkerPool> helpers_;
};

// Signs every digest with the key on up to `threads.perBatch` threads, fewer
// when the key cannot make that many signatures at once; a key held by
// another process signs the whole batch there instead (signElsewhere). Digests are handed
// out in their order, each signed exactly once. Gives the signatures in the
// order of the digests, or, when any signing fails, the error of the first
// digest in that order that failed and no signature at all; once one has
// failed, digests not yet started are not signed. No exception of the key
// leaves a thread: it fails its digest.
Result<std::vector<std::vector<uint8_t>>> signBatch(const SigningKey& key, std::span<const DigestToSign> digests,
                                                    const SigningThreads& threads);

}  // namespace zavivede::platform
