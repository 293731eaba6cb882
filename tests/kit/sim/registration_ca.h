#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/handles.h"

// The certification authority behind the simulated registration service: a
// root, an intermediate and the holders' certificates it issues, and the P7B
// the service hands them out in.
namespace zavivede::sim {

using Der = std::vector<uint8_t>;

// An extension as OpenSSL's configuration writes it, e.g.
// {NID_basic_constraints, "critical,CA:TRUE"}.
struct CertificateExtension {
  int nid;
  const char* value;
};

// A certificate for `subjectKey` named `commonName`, signed with `issuerKey`
// by the certificate `issuer` (self-signed when null), valid from an hour
// back (a clock a little behind still takes it) for `days`, with the
// extensions in their order.
Der signCertificate(EVP_PKEY* subjectKey, std::string_view commonName, EVP_PKEY* issuerKey, const Der* issuer,
                    uint64_t serial, long days, std::span<const CertificateExtension> extensions);

// A DER certificate as OpenSSL's X509; throws when it is no certificate.
X509Cert parseCertificate(const Der& der);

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
