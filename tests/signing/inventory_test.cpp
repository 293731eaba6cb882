/*
 * Checks how the identities of a store become the list of certificates and the names printed for
 * them. The first four tests run listCertificates on in-memory stores and compare the records, and
 * mostly the captured standard output, with what was put in. The last two call the PEM writer and
 * the alias function directly on plain bytes, which need not form a certificate. Only one capture
 * of standard output can be open at a time, so each is closed before its text is compared.
 */
#include "signing/inventory.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/handles.h"
#include "platform/identity/memory_identity_store.h"
#include "signing/signing_test_support.h"
#include "kit/test_certs.h"

namespace zavivede::signing {
namespace {

using platform::MemoryIdentityStore;
using signing_test::entryFor;
using testing::TestKeyType;

// Gives back the list and, through out, the text printed while it was made, so one call shows both
// sides of the same run.
Certificates listCapturing(platform::IdentityStore& store, std::string* out) {
  ::testing::internal::CaptureStdout();
  Certificates list = listCertificates(store);
  *out = ::testing::internal::GetCapturedStdout();
  return list;
}

TEST(Inventory, RecordOfAnIdentity) {
  auto certificate = testing::makeCertificate("Joana da Silva", TestKeyType::Rsa2048);
  MemoryIdentityStore store;
  store.add(entryFor(certificate));

  std::string out;
  auto list = listCapturing(store, &out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].CN, "Joana da Silva");
  EXPECT_EQ(list[0].X509, certificate.pem);  // as OpenSSL writes PEM: lines of 64, final line feed
  EXPECT_EQ(list[0].Alias, testing::sha256Hex(certificate.der));
  EXPECT_EQ(list[0].Slot, 0);
  EXPECT_FALSE(list[0].RequirePassword);
  EXPECT_EQ(out, "Joana da Silva\n");
}

// A store that cannot be listed raises no error here: the caller sees the same empty list as for
// an empty store, and no name is printed.
TEST(Inventory, EmptyOrUnreadableStoreGivesAnEmptyList) {
  MemoryIdentityStore empty;
  EXPECT_TRUE(listCertificates(empty).empty());

  MemoryIdentityStore broken;
  broken.add(entryFor(testing::makeCertificate("Hidden", TestKeyType::EcP256)));
  broken.failListing("the store is locked");
  std::string out;
  EXPECT_TRUE(listCapturing(broken, &out).empty());
  EXPECT_EQ(out, "");
}

TEST(Inventory, SkipsUnreadableIdentitiesAndKeepsStoreOrderAndDuplicates) {
  auto ana = testing::makeCertificate("Ana", TestKeyType::Rsa2048);
  auto bruno = testing::makeCertificate("Bruno", TestKeyType::EcP256);
  // One byte past a complete certificate is enough for the identity to be skipped: the whole
  // buffer has to be the certificate.
  auto trailing = bruno.der;
  trailing.push_back(0x00);
  auto truncated = std::vector<uint8_t>(ana.der.begin(), ana.der.end() - 10);

  MemoryIdentityStore store;
  store.add(entryFor(bruno));
  store.add({.certificateDer = {0x30, 0x03, 0x02, 0x01, 0x05}, .key = ana.key});  // DER, but no certificate
  store.add({.certificateDer = truncated, .key = ana.key});
  store.add({.certificateDer = trailing, .key = bruno.key});
  store.add({.certificateDer = {}, .key = ana.key});
  store.add({.certificateDer = ana.der, .key = ana.key, .certificateError = "cannot copy the certificate"});
  store.add(entryFor(ana));
  store.add(entryFor(bruno));  // the same certificate under a second identity

  std::string out;
  auto list = listCapturing(store, &out);
  // Eight identities go in and three come out: the first and the last two.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].CN, "Bruno");
  EXPECT_EQ(list[1].CN, "Ana");
  EXPECT_EQ(list[2].CN, "Bruno");
  EXPECT_EQ(list[0].Alias, list[2].Alias);
  EXPECT_EQ(list[0].X509, list[2].X509);
  EXPECT_EQ(out, "Bruno\nAna\nBruno\n");
}

TEST(Inventory, CommonNameOfTheSubject) {
  struct Case {
    const char* what;
    std::vector<testing::SubjectEntry> subject;
    std::string cn;
  };
  const Case cases[] = {
      {"no common name", {{"O", "Empresa"}, {"OU", "TI"}}, ""},
      {"empty subject", {}, ""},
      {"several common names: the last", {{"CN", "First"}, {"O", "Empresa"}, {"CN", "Last"}}, "Last"},
      {"UTF-8 kept as is", {{"CN", "João Conceição:12345678900"}}, "João Conceição:12345678900"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto certificate = testing::makeCertificate(c.subject, TestKeyType::EcP256);
    MemoryIdentityStore store;
    store.add(entryFor(certificate));
    std::string out;
    auto list = listCapturing(store, &out);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].CN, c.cn);
    // A subject without a common name is still listed and prints a blank line, so records and
    // printed lines stay in step.
    EXPECT_EQ(out, c.cn + "\n");
  }
}

TEST(Inventory, PemOfAnyLengthReadsBackToTheSameBytes) {
  // Lengths that leave 0, 1 and 2 bytes over a Base64 group and end a line exactly.
  for (size_t length : {1u, 2u, 3u, 47u, 48u, 49u, 96u, 1000u}) {
    std::vector<uint8_t> der(length);
    // The values wrap at 256: 7, 38, 69 and so on, with 255 at index 8 followed by 30 at index 9.
    for (size_t i = 0; i < length; ++i) der[i] = static_cast<uint8_t>(i * 31 + 7);
    std::string pem = pemCertificate(der);
    SCOPED_TRACE(pem);
    ASSERT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    ASSERT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
    size_t lineStart = 0;
    for (size_t at = 0; at < pem.size(); ++at) {
      if (pem[at] != '\n') continue;
      // The length is counted without the line feed: 48 bytes fill one line of 64 characters
      // exactly, and 49 bytes put 4 more on a second.
      EXPECT_LE(at - lineStart, 64u);
      lineStart = at + 1;
    }
    // The BIO reads pem in place without copying it, so pem has to outlive it.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    ASSERT_EQ(PEM_read_bio(bio.get(), &name, &header, &data, &size), 1);
    OpensslMemory<char> ownedName(name), ownedHeader(header);
    OpensslMemory<unsigned char> ownedData(data);
    EXPECT_STREQ(name, "CERTIFICATE");
    EXPECT_STREQ(header, "");
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), der);
  }
}

TEST(Inventory, AliasIsLowercaseHexSha256OfTheDer) {
  // SHA-256 of "abc" (FIPS 180-2 example).
  const std::string abc = "abc";
  // The input is no certificate, which shows that the bytes are hashed as given, without being
  // parsed.
  EXPECT_EQ(certificateAlias(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zavivede::signing
