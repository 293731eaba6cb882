#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/worker_pool.h"
#include "platform/identity/batch_signer.h"

// Batches of digests to sign, and the checks of what comes back, for tests of
// batch signing over any store.
namespace zavivede::testing {

// Four threads a batch whatever the machine has, so that batches are spread
// even on one core.
struct FourSigningThreads {
  WorkerPool pool{3};
  const platform::SigningThreads threads{.helpers = &pool, .perBatch = 4};
};

// Sizes around the point where a batch starts to be shared, and well past it.
std::vector<size_t> batchSizes();

// A different digest at every position, of SHA-256, SHA-1, SHA-384 and
// SHA-512 in turn, so that a signature in the wrong place verifies against
// nothing.
std::vector<std::string> batchDigests(size_t count);

// Digests that fail a batch, with a part of the error they give.
struct BadDigest {
  std::string digest;
  std::string error;
};
std::vector<BadDigest> badDigests();

// One signature per digest, each verifying with the certificate over its own
// digest.
::testing::AssertionResult signedInOrder(const std::vector<uint8_t>& certificateDer,
                                         const std::vector<std::string>& digests,
                                         const Result<std::vector<std::string>>& signatures);

}  // namespace zavivede::testing
