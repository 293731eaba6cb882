// Reading the issued chain from a P7B and the PFX made of it, opened by the
// openssl command line.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "base/codecs.h"
#include "issuance/issuance_test_support.h"
#include "issuance/key_material.h"
#include "issuance/pfx.h"
#include "kit/sim/registration_ca.h"
#include "kit/agent_process.h"

using namespace zavivede;
using namespace zavivede::issuance;
using namespace zavivede::issuance_test;
using zavivede::sim::Der;
using zavivede::sim::P7Encoding;
using zavivede::sim::TestCa;
using zavivede::testing::TempDir;

namespace {

// Checks the way from the CA's answer to the file handed to the holder: certificates are read from
// a P7B, joined with the private key into a PFX, and the result is opened with openssl. The tests
// share one key and one chain, made on first use by a simulated CA. The chain runs root,
// intermediate, holder, and the tests rely on those positions, with index 2 as the holder. Reading
// must keep the order of the P7B, whereas the PFX puts the holder first. One test changes the
// process environment and has to restore it before it can end.
struct Issued {
  PKey key;
  std::vector<Der> chain;  // root, intermediate, holder
};

// Built on the first call and then shared, as making the key is slow. The reference is not const,
// so a test that altered or moved out the key or chain would spoil the tests after it.
Issued& issued() {
  static Issued made = [] {
    static TestCa ca;
    PKey key = std::move(*generateRsaKey());
    Der holder = ca.issue(key.get(), "275E78568711EBBF 11222333000181");
    return Issued{std::move(key), ca.chainFor(holder)};
  }();
  return made;
}

// i2d_X509 allocates the buffer when given a null pointer, so the bytes are copied out and the
// buffer is freed here. Comparing DER shows that a certificate came through byte for byte.
Der derOf(const X509Cert& certificate) {
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate.get(), &der);
  Der out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// Formats the digest as openssl prints a localKeyID, in upper-case pairs with blanks between them:
// the bytes 0a ff become "0A FF".
std::string sha1Spaced(const Der& der) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), digest);
  std::string hex = toHex(std::span(digest, sizeof digest));
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!out.empty()) out += ' ';
    out += static_cast<char>(std::toupper(hex[i]));
    out += static_cast<char>(std::toupper(hex[i + 1]));
  }
  return out;
}

TEST(P7b, KeepsTheCertificatesInFileOrderWhateverTheEncoding) {
  const auto& chain = issued().chain;
  std::vector<Der> reversed(chain.rbegin(), chain.rend());
  for (P7Encoding encoding : {P7Encoding::Der, P7Encoding::Ber}) {
    // Both orders run under both encodings, so a reader that sorted the chain would fail in one of
    // them. The cast gives both pointers the same const type, which the braced list needs.
    for (const std::vector<Der>* order : {&chain, static_cast<const std::vector<Der>*>(&reversed)}) {
      auto read = readP7bCertificates(sim::writeP7b(*order, encoding));
      ASSERT_TRUE(read) << read.error().message;
      ASSERT_EQ(read->size(), 3u);
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(derOf((*read)[i]), (*order)[i]) << i;
    }
  }
}

TEST(P7b, OpensslReadsTheSimulatorsFileInTheSameOrder) {
  TempDir dir;
  writeFile(dir.path() + "/chain.p7b", sim::writeP7b(issued().chain, P7Encoding::Ber));
  auto printed = openssl({"pkcs7", "-in", dir.path() + "/chain.p7b", "-print_certs", "-noout"});
  ASSERT_TRUE(printed.ok());
  size_t root = printed.output.find("subject=CN = Zavivede Test Root CA");
  size_t intermediate = printed.output.find("subject=CN = Zavivede Test Issuing CA");
  size_t holder = printed.output.find("subject=CN = 275E78568711EBBF 11222333000181");
  // Checking the holder alone is enough: a missing root or intermediate would be npos, the largest
  // size_t, and fail the comparisons below.
  ASSERT_NE(holder, std::string::npos) << printed.output;
  EXPECT_LT(root, intermediate);
  EXPECT_LT(intermediate, holder);
}

TEST(P7b, TakesTheFirstPemBlockAndReportsWhatIsMissing) {
  std::string p7b = sim::writeP7b(issued().chain);
  // The second block holds just the root. A size of 3 shows that it is neither added to the first
  // block nor read in its place.
  auto first = readP7bCertificates("text before\n" + p7b + sim::writeP7b({issued().chain[0]}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 3u);

  const std::string certificatePem =
      chunkSplit(toBase64(issued().chain[0]), 64, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----");
  // The armour label is the right one here, so the refusal has to come from the content. The last
  // entry of the list below is a P7B without certificates, which must be an error and not an empty
  // chain.
  const std::string notSigned =
      chunkSplit(toBase64(Der{0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}), 64,
                 "-----BEGIN PKCS7-----", "-----END PKCS7-----");
  for (const std::string& bad : {std::string(""), std::string("no armour at all"), certificatePem, notSigned,
                                 sim::writeP7b({})}) {
    auto read = readP7bCertificates(bad);
    EXPECT_FALSE(read) << bad;
  }
}

TEST(Pfx, IsLaidOutAsTheIssuanceHandsItOut) {
  // The é takes the password beyond ASCII, so openssl opens the file only if both sides encode the
  // password alike.
  const std::string password = "Senha-do-pedido-é";
  auto chain = readP7bCertificates(sim::writeP7b(issued().chain, P7Encoding::Ber));
  ASSERT_TRUE(chain);
  auto pfx = buildPfxFromChain(issued().key.get(), *chain, password);
  ASSERT_TRUE(pfx) << pfx.error().message;

  TempDir dir;
  const std::string file = dir.path() + "/out.pfx";
  const std::string pass = dir.path() + "/pass";
  writeFile(file, *pfx);
  writeFile(pass, password);
  // openssl writes the -info lines to standard error, hence the helper that joins it to the
  // output.
  auto info = opensslWithErrors({"pkcs12", "-legacy", "-in", file, "-passin", "file:" + pass, "-info", "-noout"});
  ASSERT_TRUE(info.ok()) << info.output;
  // Matched as one string, so the order counts too: three certificate bags in the encrypted part,
  // then the shrouded key.
  EXPECT_NE(info.output.find("MAC: sha1, Iteration 1\nMAC length: 20, salt length: 8\n"
                             "PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048\n"
                             "Certificate bag\nCertificate bag\nCertificate bag\n"
                             "PKCS7 Data\nShrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048\n"),
            std::string::npos)
      << info.output;

  // Holder first with the key's id, then the authority's chain in order.
  auto certs = openssl({"pkcs12", "-legacy", "-in", file, "-passin", "file:" + pass, "-nokeys"});
  ASSERT_TRUE(certs.ok());
  size_t holder = certs.output.find("subject=CN = 275E78568711EBBF 11222333000181");
  size_t root = certs.output.find("subject=CN = Zavivede Test Root CA");
  size_t intermediate = certs.output.find("subject=CN = Zavivede Test Issuing CA");
  ASSERT_NE(holder, std::string::npos) << certs.output;
  EXPECT_LT(holder, root);
  EXPECT_LT(root, intermediate);
  // The id is the SHA-1 of the holder's whole certificate in DER, not of its public key. The key
  // bag must carry the same id, as that is what pairs the two on import.
  const std::string keyId = "localKeyID: " + sha1Spaced(issued().chain[2]);
  size_t firstId = certs.output.find(keyId);
  // openssl prints a bag's attributes ahead of its subject, so the holder's id comes before the
  // holder's name.
  EXPECT_LT(firstId, holder);
  EXPECT_EQ(certs.output.find("localKeyID", firstId + 1), std::string::npos) << "only the holder has an id";
  EXPECT_EQ(certs.output.find("friendlyName"), std::string::npos);

  auto keys = openssl({"pkcs12", "-legacy", "-in", file, "-passin", "file:" + pass, "-nocerts", "-nodes"});
  ASSERT_TRUE(keys.ok());
  EXPECT_NE(keys.output.find(keyId), std::string::npos);
  writeFile(dir.path() + "/key.pem", keys.output);
  writeFile(dir.path() + "/holder.der", issued().chain[2]);
  auto keyPublic = openssl({"pkey", "-in", dir.path() + "/key.pem", "-pubout"});
  auto certificatePublic = openssl({"x509", "-inform", "DER", "-in", dir.path() + "/holder.der", "-pubkey", "-noout"});
  // Equal ids alone don't prove a match, so the public half of the exported key is compared with
  // the one in the certificate.
  EXPECT_EQ(keyPublic.output, certificatePublic.output);

  writeFile(pass, "another password");
  EXPECT_FALSE(openssl({"pkcs12", "-legacy", "-in", file, "-passin", "file:" + pass, "-noout"}).ok());
}

TEST(Pfx, RefusesAKeyThatIsNotTheHolders) {
  auto chain = readP7bCertificates(sim::writeP7b(issued().chain));
  PKey other = std::move(*generateRsaKey());
  auto pfx = buildPfxFromChain(other.get(), *chain, "senha");
  ASSERT_FALSE(pfx);
  // An empty chain has no holder to match the key against, so it is refused even with the right
  // key.
  EXPECT_FALSE(buildPfxFromChain(issued().key.get(), {}, "senha"));
}

TEST(Pfx, SaysSoWhenOpensslsLegacyProviderIsMissing) {
  TempDir empty;
  const char* before = std::getenv("OPENSSL_MODULES");
  // Copied because the pointer from getenv may no longer be valid after setenv.
  std::string saved = before ? before : "";
  ::setenv("OPENSSL_MODULES", empty.path().c_str(), 1);
  auto chain = readP7bCertificates(sim::writeP7b(issued().chain));
  auto pfx = buildPfxFromChain(issued().key.get(), *chain, "senha");
  // Restored before the assertions, since a failing ASSERT leaves the test at once and would pass
  // the empty folder on to later tests. An unset variable is unset again, not left as an empty
  // string.
  if (before) {
    ::setenv("OPENSSL_MODULES", saved.c_str(), 1);
  } else {
    ::unsetenv("OPENSSL_MODULES");
  }
  ASSERT_FALSE(pfx);
  EXPECT_NE(pfx.error().message.find("provedor legacy"), std::string::npos) << pfx.error().message;
  // With the provider back, the same assembly works.
  EXPECT_TRUE(buildPfxFromChain(issued().key.get(), *chain, "senha"));
}

}  // namespace
