/*
 * Builds hex digests for batch-signing tests, good and bad, and checks a batch's signatures
 * against them by position. The expected hash is worked out from each digest's length, so the
 * check needs nothing but the digests themselves.
 */
#include "kit/batch_signing.h"

#include "signing/sign_identity.h"
#include "kit/signature_check.h"
#include "kit/test_certs.h"

namespace zavivede::testing {

std::vector<size_t> batchSizes() { return {1, 2, platform::kFewestDigestsToShare, 10, 100}; }

std::vector<std::string> batchDigests(size_t count) {
  const platform::HashKind hashes[] = {platform::HashKind::Sha256, platform::HashKind::Sha1,
                                       platform::HashKind::Sha384, platform::HashKind::Sha512};
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> digest(platform::digestSize(hashes[i % 4]));
    // 131 is odd, so the first byte, i * 131 + 1 modulo 256, differs for every i below 256:
    // position 0 starts with 1, position 1 with 132. Position 256 would repeat position 0.
    for (size_t b = 0; b < digest.size(); ++b) digest[b] = static_cast<uint8_t>(i * 131 + b * 7 + 1);
    out.push_back(toHex(digest));
  }
  return out;
}

std::vector<BadDigest> badDigests() {
  // The first has the 64 digits of a SHA-256 digest, so only its characters are wrong.
  return {
      {std::string(62, 'a') + "zz", "hex digit"},
      {std::string(63, 'a'), "odd length"},
      {std::string(70, 'a'), "35 bytes"},
      {std::string(56, 'a'), "SHA-224"},
  };
}

::testing::AssertionResult signedInOrder(const std::vector<uint8_t>& certificateDer,
                                         const std::vector<std::string>& digests,
                                         const Result<std::vector<std::string>>& signatures) {
  if (!signatures) return ::testing::AssertionFailure() << "failed: " << signatures.error().message;
  // Checked before the loop, which indexes the signatures by digest position.
  if (signatures->size() != digests.size()) {
    return ::testing::AssertionFailure() << signatures->size() << " signatures for " << digests.size() << " digests";
  }
  for (size_t i = 0; i < digests.size(); ++i) {
    auto verified = verifiesWithCertificate(certificateDer, signing::hashForHexLength(digests[i].size()),
                                            fromHex(digests[i]), fromHex((*signatures)[i]));
    if (!verified) return verified << " (digest " << i << " of " << digests.size() << ")";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zavivede::testing
