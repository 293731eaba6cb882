#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The certification authority behind the simulated registration service: a
// root, an intermediate and the holders' certificates it issues, and the P7B
// the service hands them out in.
namespace zavivede::sim {

using Der = std::vector<uint8_t>;

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const Der& root() const { return root_; }
  const Der& intermediate() const { return intermediate_; }

  // A holder's certificate for the public key, subject CN only, signed by
  // the intermediate.
  Der issue(EVP_PKEY* publicKey, std::string_view commonName);

  // The whole chain for a holder, in the order the service lists it: root,
  // intermediate, holder.
  std::vector<Der> chainFor(const Der& holder) const { return {root_, intermediate_, holder}; }

 private:
  std::shared_ptr<EVP_PKEY> rootKey_;
  std::shared_ptr<EVP_PKEY> intermediateKey_;
  Der root_;
  Der intermediate_;
  uint64_t serial_ = 100;
};

enum class P7Encoding {
  Der,  // definite lengths
  Ber,  // indefinite lengths on the constructed elements, as streaming writers make them
};

// A certs-only PKCS#7 SignedData in a "PKCS7" PEM block. The certificates are
// written in the order given: a DER encoder would sort the set and put the
// holder anywhere, so the bytes are laid out here by hand.
std::string writeP7b(const std::vector<Der>& certificates, P7Encoding encoding = P7Encoding::Der);

// The subject's common name of a DER certificate ("" when there is none).
std::string commonNameOf(const Der& certificate);

}  // namespace zavivede::sim
