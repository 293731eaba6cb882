// The key, the certificate request and the term signature, checked against
// the openssl command line wherever it can judge them.
#include <gtest/gtest.h>

#include <array>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/codecs.h"
#include "issuance/issuance_test_support.h"
#include "issuance/key_material.h"
#include "kit/agent_process.h"

using namespace zavivede;
using namespace zavivede::issuance;
using namespace zavivede::issuance_test;
using zavivede::testing::TempDir;

namespace {

// Keys are slow to make: the tests share two.
// Two keys, the second with the larger modulus: a signature made with the
// first is then always a number below the second's modulus, and checking it
// against the second fails as a wrong signature, not as one out of range.
EVP_PKEY* sharedKey(int which = 0) {
  // Built on the first call and kept for the rest of the run, so tests in one process see the same
  // pair while a new run gets new keys. No test may rely on a particular modulus or signature
  // value.
  static std::array<PKey, 2> keys = [] {
    PKey a = std::move(*generateRsaKey()), b = std::move(*generateRsaKey());
    // Left null so that EVP_PKEY_get_bn_param allocates the numbers. They then belong to this
    // function, which has to free both once they are compared.
    BIGNUM* na = nullptr;
    BIGNUM* nb = nullptr;
    EVP_PKEY_get_bn_param(a.get(), OSSL_PKEY_PARAM_RSA_N, &na);
    EVP_PKEY_get_bn_param(b.get(), OSSL_PKEY_PARAM_RSA_N, &nb);
    bool ordered = BN_cmp(na, nb) < 0;
    BN_free(na);
    BN_free(nb);
    if (ordered) return std::array<PKey, 2>{std::move(a), std::move(b)};
    return std::array<PKey, 2>{std::move(b), std::move(a)};
  }();
  // The array keeps ownership, so callers must not free the pointer. The index has to be 0 or 1,
  // as nothing checks it.
  return keys[which].get();
}

std::string csrFor(EVP_PKEY* key, std::string_view cn = "275E78568711EBBF 11222333000181") {
  return armourCsr(*makeCsrDer(key, cn));
}

// The size counts bytes, so the text has twice as many digits: hexOf(32) gives the 64 digits of a
// SHA-256 sized digest.
std::string hexOf(size_t bytes, uint8_t fill = 0xAB) { return toHex(std::vector<uint8_t>(bytes, fill)); }

// Goes the whole signing path: hex digest to padded block, block to raw RSA signature, signature
// to armoured text. The result is what verificarTermoAssinado takes as its first argument.
std::string signedTerm(EVP_PKEY* key, std::string_view digestHex) {
  return armourTermSignature(*signTermBlock(key, *termBlockFromHex(digestHex)));
}

TEST(ChunkSplit, CutsIntoLinesBetweenTheArmour) {
  struct Case {
    size_t length;
    std::string prefix, sufix;
    std::vector<size_t> lineLengths;
  };
  // Lengths include the prefix and suffix lines. 130 characters give "B", 64, 64, the remaining 2,
  // then "E". With 128 the last full line is followed directly by "E", with no empty line between,
  // and an empty body leaves just the two armour lines.
  const Case cases[] = {
      {130, "B", "E", {1, 64, 64, 2, 1}},
      {128, "B", "E", {1, 64, 64, 1}},
      {0, "B", "E", {1, 1}},
      {70, "", "", {64, 6}},
      {5, "B", "", {1, 5}},
  };
  for (const Case& c : cases) {
    std::string text = chunkSplit(std::string(c.length, 'x'), 64, c.prefix, c.sufix);
    std::vector<size_t> lengths;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) lengths.push_back(end - start);
    // The piece after the last line feed has no end of its own to find. If the text ended in a
    // line feed, this would add a length of 0 and the comparison would fail.
    lengths.push_back(text.size() - start);
    EXPECT_EQ(lengths, c.lineLengths) << c.length;
    EXPECT_NE(text.back(), '\n');
  }
  // Kept out of the table because the loop calls text.back(), which is undefined on an empty
  // string.
  EXPECT_EQ(chunkSplit("", 64, "", ""), "");
}

// The block is 01, then FF bytes, then 00, then the digest, 255 bytes in total. The FF run fills
// what the digest leaves: 255 - 2 - 32 = 221 for a 32-byte digest. At 255 bytes the block, read as
// a number, stays below any 2048-bit modulus, which raw RSA requires.
TEST(TermBlock, PlacesTheDigestAfterThePadding) {
  auto block32 = termBlockFromHex(hexOf(32));
  ASSERT_TRUE(block32);
  ASSERT_EQ(block32->size(), 255u);
  EXPECT_EQ((*block32)[0], 0x01);
  for (size_t i = 1; i <= 221; ++i) ASSERT_EQ((*block32)[i], 0xFF) << i;
  EXPECT_EQ((*block32)[222], 0x00);
  EXPECT_EQ(std::vector<uint8_t>(block32->begin() + 223, block32->end()), std::vector<uint8_t>(32, 0xAB));

  // The largest digest that fits: 01 and 00 take the other two bytes, so no FF is left and the
  // separator moves up to index 1.
  auto block253 = termBlockFromHex(hexOf(253, 0x07));
  ASSERT_TRUE(block253);
  EXPECT_EQ((*block253)[0], 0x01);
  EXPECT_EQ((*block253)[1], 0x00);
  EXPECT_EQ(std::vector<uint8_t>(block253->begin() + 2, block253->end()), std::vector<uint8_t>(253, 0x07));

  // The other extreme: with no digest the FF run reaches index 253 and the separator is the last
  // byte.
  auto empty = termBlockFromHex("");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)[253], 0xFF);
  EXPECT_EQ((*empty)[254], 0x00);
}

TEST(TermBlock, RefusesWhatDoesNotFit) {
  // 254 bytes would need a block of 256 with the two fixed bytes. The other two are not hex data:
  // an odd number of digits, and letters outside the hex range.
  for (std::string bad : {hexOf(254), std::string("abc"), std::string("zz")}) {
    auto block = termBlockFromHex(bad);
    ASSERT_FALSE(block) << bad;
    EXPECT_TRUE(block.error().message.starts_with("Erro ao abrir hash do termo digital: ")) << block.error().message;
  }
}

TEST(KeyFile, SealsWithTheLayoutThatOpensselDecryptsAsCounterMode) {
  const std::string password = "senha do pedido";
  auto der = toPkcs1Der(sharedKey());
  ASSERT_TRUE(der);
  auto sealed = sealWithPassword(*der, password);
  ASSERT_TRUE(sealed);
  // The layout is a 12-byte nonce, the ciphertext at the plaintext's own length, then the 16-byte
  // tag.
  ASSERT_EQ(sealed->size(), 12 + der->size() + 16);

  // GCM's ciphertext is counter mode from the nonce's second counter block:
  // openssl decrypts it so, and reads the PKCS#1 key inside.
  TempDir dir;
  unsigned char key[SHA256_DIGEST_LENGTH];
  // The AES-256 key is the plain SHA-256 of the password, with no salt or iterations. Changing
  // that derivation would make key files already sealed impossible to open.
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
  // With a 12-byte nonce GCM appends a 32-bit counter. Counter 1 is spent on the tag, so the data
  // starts at 2.
  std::string iv = toHex(std::span(sealed->data(), 12)) + "00000002";
  // The tag is cut off here, since counter mode would decrypt it as 16 more bytes of data.
  writeFile(dir.path() + "/cipher", std::span(sealed->data() + 12, der->size()));
  auto decrypted = openssl({"enc", "-d", "-aes-256-ctr", "-K", toHex(std::span(key, sizeof key)), "-iv", iv, "-in",
                            dir.path() + "/cipher", "-out", dir.path() + "/key.der"});
  ASSERT_TRUE(decrypted.ok()) << decrypted.error->message;
  auto checked = openssl({"rsa", "-inform", "DER", "-in", dir.path() + "/key.der", "-check", "-noout", "-text"});
  ASSERT_TRUE(checked.ok());
  EXPECT_NE(checked.output.find("Private-Key: (2048 bit, 2 primes)"), std::string::npos) << checked.output;
  EXPECT_NE(checked.output.find("publicExponent: 65537 (0x10001)"), std::string::npos);
  EXPECT_NE(checked.output.find("RSA key ok"), std::string::npos);

  auto opened = openWithPassword(*sealed, password);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), der->begin(), der->end()));
  // Sealing the same key under the same password must still draw a new nonce. A repeated one would
  // reuse the key stream, and the two ciphertexts would reveal the XOR of their contents.
  auto again = sealWithPassword(*der, password);
  EXPECT_NE(std::vector<uint8_t>(again->begin(), again->begin() + 12),
            std::vector<uint8_t>(sealed->begin(), sealed->begin() + 12));
}

TEST(KeyFile, OpensOnlyWhatWasSealedUnderThatPassword) {
  auto sealed = *sealWithPassword(bytesOf("chave"), "certa");
  EXPECT_FALSE(openWithPassword(sealed, "errada"));
  Bytes altered = sealed;
  // Index 14 is the third ciphertext byte, after the 12 of the nonce. A single flipped bit there
  // has to make the tag check fail.
  altered[14] ^= 1;
  EXPECT_FALSE(openWithPassword(altered, "certa"));
  // The lengths walk up to the smallest valid file. 11 is shorter than the nonce, 12 has a nonce
  // but no tag, and 27 is one byte short of nonce plus tag (12 + 16 = 28).
  EXPECT_EQ(openWithPassword(Bytes(11, 0), "certa").error().message, "Dados inválidos");
  EXPECT_FALSE(openWithPassword(Bytes(12, 0), "certa"));
  EXPECT_FALSE(openWithPassword(Bytes(27, 0), "certa"));
  // An empty plaintext seals to exactly those 28 bytes and must open, so an empty result is a
  // success and not an error.
  EXPECT_TRUE(openWithPassword(*sealWithPassword({}, "certa"), "certa"));
}

TEST(Pkcs1, RoundTripsAndRefusesOtherForms) {
  auto der = toPkcs1Der(sharedKey());
  ASSERT_TRUE(der);
  // RSAPrivateKey starts with its version, not with an algorithm identifier.
  TempDir dir;
  writeFile(dir.path() + "/key.der", *der);
  auto parsed = openssl({"asn1parse", "-inform", "DER", "-in", dir.path() + "/key.der"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_NE(parsed.output.find("d=1  hl=2 l=   1 prim: INTEGER           :00"), std::string::npos) << parsed.output;

  auto back = fromPkcs1Der(*der);
  ASSERT_TRUE(back);
  // EVP_PKEY_eq returns 1 for equal, 0 for different and negative values when it cannot compare,
  // so the result is tested against 1 and not for being non-zero.
  EXPECT_EQ(EVP_PKEY_eq(back->get(), sharedKey()), 1);

  // The same key wrapped as PKCS#8, so the refusal below can come only from the form and not from
  // the key inside.
  auto pkcs8 = openssl({"pkcs8", "-topk8", "-nocrypt", "-inform", "DER", "-outform", "DER", "-in",
                        dir.path() + "/key.der", "-out", dir.path() + "/key.p8"});
  ASSERT_TRUE(pkcs8.ok());
  std::string p8 = readFile(dir.path() + "/key.p8");
  EXPECT_FALSE(fromPkcs1Der(bytesOf(p8)));
  EXPECT_FALSE(fromPkcs1Der(bytesOf("not a key")));
}

TEST(Csr, IsVersionZeroWithOnlyTheCommonNameAndAnEmptyAttributeSet) {
  const std::string cn = "275E78568711EBBF 11222333000181";
  auto der = makeCsrDer(sharedKey(), cn);
  ASSERT_TRUE(der);
  TempDir dir;
  writeFile(dir.path() + "/csr.der", *der);
  auto verified = openssl({"req", "-inform", "DER", "-in", dir.path() + "/csr.der", "-verify", "-noout", "-text"});
  ASSERT_TRUE(verified.ok()) << "self-signature does not verify";
  // The text form shows the version plus one, with the encoded value in brackets: 0x0 is what the
  // request holds.
  EXPECT_NE(verified.output.find("Version: 1 (0x0)"), std::string::npos) << verified.output;
  // The line feed after the name is part of the match: it shows that nothing follows the common
  // name in the subject. The spacing is openssl's own print format.
  EXPECT_NE(verified.output.find("Subject: CN = " + cn + "\n"), std::string::npos);
  EXPECT_NE(verified.output.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(verified.output.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(verified.output.find("Attributes:\n            (none)\n"), std::string::npos);
  EXPECT_EQ(verified.output.find("X509v3"), std::string::npos);

  auto structure = openssl({"asn1parse", "-inform", "DER", "-in", dir.path() + "/csr.der"});
  ASSERT_TRUE(structure.ok());
  // A context tag of length 0 means the attribute set is present but empty, which differs from
  // leaving the field out.
  EXPECT_NE(structure.output.find("l=   0 cons: cont [ 0 ]"), std::string::npos) << structure.output;
  // Digits, capitals and spaces all belong to the PrintableString alphabet, so this name does not
  // need UTF-8.
  EXPECT_NE(structure.output.find("PRINTABLESTRING   :" + cn), std::string::npos);

  // The armour is openssl's own PEM, without the final line feed.
  auto pem = openssl({"req", "-inform", "DER", "-in", dir.path() + "/csr.der", "-outform", "PEM"});
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(armourCsr(*der) + "\n", pem.output);
}

TEST(Csr, WritesNamesBeyondPrintableTextAsUtf8AndRefusesInvalidUtf8) {
  auto der = makeCsrDer(sharedKey(), "JOSÉ_1234567890AB");
  ASSERT_TRUE(der);
  TempDir dir;
  writeFile(dir.path() + "/csr.der", *der);
  auto structure = openssl({"asn1parse", "-inform", "DER", "-in", dir.path() + "/csr.der"});
  // The match stops before the accented letter, so it does not depend on how openssl prints bytes
  // beyond ASCII.
  EXPECT_NE(structure.output.find("UTF8STRING        :JOS"), std::string::npos) << structure.output;
  // The byte 0xFF cannot occur anywhere in valid UTF-8.
  EXPECT_FALSE(makeCsrDer(sharedKey(), "ABCDEFGHIJKLMNOP\xff"));
}

TEST(TermSignature, RecoversToTheBlockWithOpensslsPublicKeyOperation) {
  const std::string digest = hexOf(32, 0x5C);
  auto block = *termBlockFromHex(digest);
  auto signature = signTermBlock(sharedKey(), block);
  ASSERT_TRUE(signature);
  ASSERT_LE(signature->size(), 256u);

  TempDir dir;
  // The signature comes without leading zero bytes, while the raw operation wants the full 256. A
  // 255-byte signature gets one zero in front. The size assertion above keeps this subtraction
  // from wrapping.
  Bytes widened(256 - signature->size(), 0);
  widened.insert(widened.end(), signature->begin(), signature->end());
  writeFile(dir.path() + "/sig", widened);
  writeFile(dir.path() + "/key.der", *toPkcs1Der(sharedKey()));
  auto publicKey = openssl({"rsa", "-inform", "DER", "-in", dir.path() + "/key.der", "-pubout", "-out",
                            dir.path() + "/pub.pem"});
  ASSERT_TRUE(publicKey.ok());
  auto recovered = openssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", dir.path() + "/pub.pem", "-pkeyopt",
                            "rsa_padding_mode:none", "-in", dir.path() + "/sig", "-out", dir.path() + "/block"});
  ASSERT_TRUE(recovered.ok());
  // Without padding handling openssl returns the whole number at modulus width, 256 bytes, so the
  // 255-byte block appears behind one zero.
  Bytes expected(1, 0);
  expected.insert(expected.end(), block.begin(), block.end());
  EXPECT_EQ(toHex(bytesOf(readFile(dir.path() + "/block"))), toHex(expected));
}

TEST(TermSignature, KeepsTheMinimalLengthAndStillVerifies) {
  // About one signature in 256 starts with a zero byte; find one.
  for (int i = 0; i < 4000; ++i) {
    // The counter is spread over two bytes, low byte first, so each round signs a different
    // digest: 300 gives 2c010102. At odds of 1 in 256, 4000 rounds miss with a chance below one in
    // a million.
    std::string digest = toHex(std::vector<uint8_t>{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1, 2});
    auto signature = *signTermBlock(sharedKey(), *termBlockFromHex(digest));
    // A full-width signature has no leading zero to drop and says nothing about this case.
    if (signature.size() == 256) continue;
    EXPECT_NE(signature[0], 0);
    ::testing::internal::CaptureStdout();
    auto checked = verificarTermoAssinado(armourTermSignature(signature), digest, csrFor(sharedKey()));
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(checked) << checked.error().message;
    return;
  }
  FAIL() << "no short signature found";
}

TEST(TermCheck, AcceptsTheSignatureOfTheCsrsKeyOnly) {
  const std::string digest = hexOf(32, 0x11);
  const std::string signature = signedTerm(sharedKey(), digest);

  ::testing::internal::CaptureStdout();
  auto good = verificarTermoAssinado(signature, digest, csrFor(sharedKey()));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(good) << good.error().message;
  // The printed text is checked exactly, because the verdict appears on standard output as well as
  // in the result. 255 is the length of the rebuilt block, not of the digest.
  EXPECT_EQ(out, "Dados originais length: 255\nAssinatura é válida\n");

  ::testing::internal::CaptureStdout();
  // Key 1 has the larger modulus, so the signature passes the range check and fails on its
  // content, which the exact message below depends on.
  auto other = verificarTermoAssinado(signature, digest, csrFor(sharedKey(1)));
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Erro ao verificar pkcs1: Assinatura inválida");
  EXPECT_EQ(out, "Dados originais length: 255\nAssinatura é inválida\n");

  // Another digest is another block.
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(verificarTermoAssinado(signature, hexOf(32, 0x12), csrFor(sharedKey())));
  ::testing::internal::GetCapturedStdout();
}

TEST(TermCheck, ReadsArmourWithCarriageReturnsAndBlanks) {
  const std::string digest = hexOf(20, 0x42);
  std::string signature = signedTerm(sharedKey(), digest);
  std::string messy;
  for (char c : signature) {
    // Blanks go on both sides of each line break, so armour and body lines alike must be trimmed
    // before they are recognised or decoded. The request below gets plain CRLF endings.
    if (c == '\n') messy += " \r\n ";
    else messy += c;
  }
  std::string csr = csrFor(sharedKey());
  std::string messyCsr;
  for (char c : csr) messyCsr += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ::testing::internal::CaptureStdout();
  auto checked = verificarTermoAssinado(messy, digest, messyCsr);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(checked) << checked.error().message;
}

TEST(TermCheck, ReportsEachFailureWithItsStep) {
  const std::string digest = hexOf(32);
  const std::string signature = signedTerm(sharedKey(), digest);
  const std::string csr = csrFor(sharedKey());
  auto ecKey = PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  // A request with just a public key and a signature is enough: it parses as a request and fails
  // only when an RSA key is wanted from it.
  const std::string ecCsr = [&] {
    X509Req r(X509_REQ_new());
    X509_REQ_set_pubkey(r.get(), ecKey.get());
    X509_REQ_sign(r.get(), ecKey.get(), EVP_sha256());
    // Starting from null makes i2d_X509_REQ allocate the buffer, which is freed here after
    // armourCsr has built its own string from it.
    unsigned char* der = nullptr;
    int n = i2d_X509_REQ(r.get(), &der);
    std::string out = armourCsr(std::span(der, static_cast<size_t>(n)));
    OPENSSL_free(der);
    return out;
  }();
  // A signature of the modulus' own length full of 0xFF bytes exceeds it.
  const std::string tooBig = armourTermSignature(Bytes(256, 0xFF));

  // The error is matched as a prefix, which names the failing step and leaves any detail after it
  // open. printsLength tells whether the call got as far as the signature check, which prints the
  // length of the block.
  struct Case {
    std::string signature, digest, csr, error;
    bool printsLength;
  };
  // Each row spoils one input and keeps the others valid. An empty signature is no decoding error:
  // it decodes to nothing and is refused later, by the check itself, after the length is printed.
  const Case cases[] = {
      {"-----BEGIN PKCS1-----\n@@@@\n-----END PKCS1-----", digest, csr, "Erro ao decodificar a assinatura base64: ",
       false},
      {signature, "abc", csr, "Erro ao abrir hash do termo digital: ", false},
      {signature, hexOf(254), csr, "Erro ao abrir hash do termo digital: ", false},
      {signature, digest, "-----BEGIN CERTIFICATE REQUEST-----\n%%%\n-----END CERTIFICATE REQUEST-----",
       "Erro ao decodificar o CSR base64: ", false},
      {signature, digest, chunkSplit(toBase64("not a request"), 64, kCsrBegin, kCsrEnd), "Erro ao analisar o CSR: ",
       false},
      {signature, digest, ecCsr, "Erro ao extrair a chave pública do CSR: não é uma chave RSA", false},
      {"", digest, csr, "Erro ao verificar pkcs1: Assinatura vazia", true},
      {tooBig, digest, csr, "Erro ao verificar pkcs1: Assinatura maior ou igual ao módulo N", true},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    auto checked = verificarTermoAssinado(c.signature, c.digest, c.csr);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(checked) << c.error;
    EXPECT_TRUE(checked.error().message.starts_with(c.error)) << checked.error().message;
    EXPECT_EQ(out, c.printsLength ? "Dados originais length: 255\n" : "") << c.error;
  }
}

TEST(RawCheck, RefusesEmptyDataAndUnusableKeys) {
  ::testing::internal::CaptureStdout();
  // The arguments are the key, the signature and the original data, so the empty value here is the
  // data.
  EXPECT_EQ(verificarAssinaturaRSA(sharedKey(), bytesOf("x"), {}).error().message, "Dados originais vazios");
  EXPECT_EQ(verificarAssinaturaRSA(nullptr, bytesOf("x"), bytesOf("y")).error().message, "Chave pública inválida");
  std::string out = ::testing::internal::GetCapturedStdout();
  // One line from two calls fixes the order of the checks: empty data returns before the length is
  // printed, while the null key is refused after it, with the 1 byte of "y" as the length.
  EXPECT_EQ(out, "Dados originais length: 1\n");
}

}  // namespace
