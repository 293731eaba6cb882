// What the agent reads of a certificate without asking the store: the kind of
// key a signature with it will be made by.
#include "platform/identity/certificate_facts.h"

#include <gtest/gtest.h>

#include "kit/test_certs.h"

namespace zavivede::platform {
namespace {

using testing::TestKeyType;

TEST(CertificateFacts, TheKeyKindIsTheOneOfTheCertificatesPublicKey) {
  struct Case {
    TestKeyType type;
    KeyKind kind;
  };
  for (const Case& c : {Case{TestKeyType::Rsa2048, KeyKind::Rsa}, Case{TestKeyType::EcP256, KeyKind::Ec},
                        Case{TestKeyType::Ed25519, KeyKind::Other}}) {
    auto certificate = testing::makeCertificate("Kind", c.type);
    EXPECT_EQ(certificateKeyKind(certificate.der), c.kind) << keyKindName(c.kind);
  }
  // What is not a certificate has no key the agent signs with.
  auto der = testing::makeCertificate("Kind", TestKeyType::EcP256).der;
  EXPECT_EQ(certificateKeyKind(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}), KeyKind::Other);
  auto trailing = der;
  trailing.push_back(0);
  EXPECT_EQ(certificateKeyKind(trailing), KeyKind::Other);
  EXPECT_EQ(certificateKeyKind({}), KeyKind::Other);
}

}  // namespace
}  // namespace zavivede::platform
