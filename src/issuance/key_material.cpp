#include "issuance/key_material.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/codecs.h"
#include "base/console.h"
#include "base/openssl_error.h"
#include "base/secret.h"
#include "base/text.h"

namespace zavivede::issuance {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// The AES key: SHA-256 of the password's bytes, wiped after use.
struct PasswordKey {
  unsigned char bytes[SHA256_DIGEST_LENGTH];
  explicit PasswordKey(std::string_view password) {
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), bytes);
  }
  ~PasswordKey() { wipeMemory(bytes, sizeof bytes); }
};

Bytes stripLeadingZeros(std::span<const uint8_t> bytes) {
  size_t first = 0;
  while (first < bytes.size() && bytes[first] == 0) ++first;
  return Bytes(bytes.begin() + static_cast<ptrdiff_t>(first), bytes.end());
}

// Removes every occurrence of `what` from the text.
void eraseAll(std::string& text, std::string_view what) {
  size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) text.erase(at, what.size());
}

// The armour taken off the way the service's peers write it: line feeds,
// the two armour lines and blanks go; carriage returns are skipped by the
// decoder.
Result<Bytes> decodeArmoured(std::string_view armoured, std::string_view begin, std::string_view end) {
  std::string text(armoured);
  eraseAll(text, "\n");
  eraseAll(text, end);
  eraseAll(text, begin);
  eraseAll(text, " ");
  eraseAll(text, "\r");
  auto decoded = fromBase64(text);
  if (!decoded) return std::unexpected(decoded.error());
  return Bytes(decoded->begin(), decoded->end());
}

// Whether every byte may stand in an ASN.1 PrintableString.
bool isPrintableString(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
  });
}

// RSAPrivateKey is a SEQUENCE of INTEGERs from the start; PKCS#8 has an
// algorithm identifier (a SEQUENCE) second, and OpenSSL's decoders would
// unwrap it without a word.
bool looksLikeRsaPrivateKey(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  long length = 0;
  int tag = 0;
  int cls = 0;
  long left = static_cast<long>(der.size());
  if (ASN1_get_object(&p, &length, &tag, &cls, left) & 0x80 || tag != V_ASN1_SEQUENCE) return false;
  for (int i = 0; i < 2; ++i) {
    left = static_cast<long>(der.data() + der.size() - p);
    const unsigned char* start = p;
    int flags = ASN1_get_object(&p, &length, &tag, &cls, left);
    if (flags & 0x80 || cls != V_ASN1_UNIVERSAL || tag != V_ASN1_INTEGER || (flags & V_ASN1_CONSTRUCTED)) {
      return false;
    }
    p += length;
    if (p < start || p > der.data() + der.size()) return false;
  }
  return true;
}

int modulusBytes(EVP_PKEY* key) { return EVP_PKEY_get_size(key); }

}  // namespace

std::string sha256Hex(std::span<const uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string hex = toHex(std::span<const uint8_t>(digest, sizeof digest));
  wipeMemory(digest, sizeof digest);
  return hex;
}

std::string chunkSplit(std::string_view s, size_t size, std::string_view prefix, std::string_view sufix) {
  std::string out;
  out.reserve(prefix.size() + s.size() + s.size() / (size ? size : 1) + sufix.size() + 4);
  auto addLine = [&](std::string_view line) {
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  };
  if (!prefix.empty()) addLine(prefix);
  for (size_t at = 0; at < s.size(); at += size) addLine(s.substr(at, size));
  if (!sufix.empty()) addLine(sufix);
  return out;
}

Result<Bytes> termBlockFromHex(std::string_view digestHex) {
  constexpr std::string_view prefix = "Erro ao abrir hash do termo digital: ";
  auto digest = fromHex(digestHex);
  if (!digest) return fail(prefix, digest.error());
  const size_t n = digest->size();
  if (n > kMaxTermDigest) {
    return fail(fmt::format("{}o hash tem {} bytes e o bloco do termo comporta no máximo {}", prefix, n,
                            kMaxTermDigest));
  }
  Bytes block(kTermBlockSize, 0xFF);
  block[0] = 0x01;
  block[254 - n] = 0x00;
  std::copy(digest->begin(), digest->end(), block.begin() + static_cast<ptrdiff_t>(255 - n));
  return block;
}

Result<Bytes> sealWithPassword(std::span<const uint8_t> plain, std::string_view password) {
  PasswordKey key(password);
  Bytes out(kNonceSize + plain.size() + kTagSize);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) return fail(takeOpensslError("no random bytes"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int final = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.bytes, out.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &length, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + length, &final) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + plain.size()) != 1) {
    return fail(takeOpensslError("AES-GCM failed"));
  }
  return out;
}

Result<SecretBytes> openWithPassword(std::span<const uint8_t> sealed, std::string_view password) {
  if (sealed.size() < kNonceSize) return fail("Dados inválidos");
  // A file too short for its tag can never authenticate.
  if (sealed.size() < kNonceSize + kTagSize) return fail("cipher: message authentication failed");
  PasswordKey key(password);
  const size_t cipherSize = sealed.size() - kNonceSize - kTagSize;
  SecretBytes plain(cipherSize + 16);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int final = 0;
  unsigned char tag[kTagSize];
  std::copy_n(sealed.data() + kNonceSize + cipherSize, kTagSize, tag);
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.bytes, sealed.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &length, sealed.data() + kNonceSize, static_cast<int>(cipherSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return fail(takeOpensslError("AES-GCM failed"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &final) != 1) {
    takeOpensslError();
    return fail("cipher: message authentication failed");
  }
  plain.resize(static_cast<size_t>(length + final));
  return plain;
}

Result<PKey> generateRsaKey() {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  Bignum exponent(BN_new());
  EVP_PKEY* made = nullptr;
  if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 ||
      EVP_PKEY_generate(ctx.get(), &made) != 1) {
    return fail(takeOpensslError("RSA key generation failed"));
  }
  return PKey(made);
}

Result<SecretBytes> toPkcs1Der(EVP_PKEY* key) {
  EncoderCtx encoder(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* der = nullptr;
  size_t length = 0;
  if (!encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0 ||
      OSSL_ENCODER_to_data(encoder.get(), &der, &length) != 1) {
    return fail(takeOpensslError("no PKCS#1 encoder for this key"));
  }
  SecretBytes out(der, der + length);
  OPENSSL_clear_free(der, length);
  return out;
}

Result<PKey> fromPkcs1Der(std::span<const uint8_t> der) {
  if (!looksLikeRsaPrivateKey(der)) return fail("not a PKCS#1 RSAPrivateKey");
  EVP_PKEY* key = nullptr;
  DecoderCtx decoder(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char* data = der.data();
  size_t left = der.size();
  bool decoded = decoder && OSSL_DECODER_from_data(decoder.get(), &data, &left) == 1;
  PKey owned(key);
  if (!decoded || !owned) return fail(takeOpensslError("not a PKCS#1 RSA private key"));
  if (left != 0) return fail("dados sobrando depois da chave PKCS#1");
  return owned;
}

Result<Bytes> makeCsrDer(EVP_PKEY* key, std::string_view commonName) {
  // Printable text goes as a PrintableString, anything else as UTF-8, as the
  // authority's own tools write a subject.
  int type = V_ASN1_PRINTABLESTRING;
  if (!isPrintableString(commonName)) {
    if (!isValidUtf8(commonName)) return fail("o nome comum não é UTF-8 válido");
    type = V_ASN1_UTF8STRING;
  }
  X509Req request(X509_REQ_new());
  X509Name subject(X509_NAME_new());
  if (!request || !subject || X509_REQ_set_version(request.get(), 0) != 1 ||
      X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, type,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1 ||
      X509_REQ_set_subject_name(request.get(), subject.get()) != 1 || X509_REQ_set_pubkey(request.get(), key) != 1 ||
      X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) {
    return fail(takeOpensslError("the certificate request could not be made"));
  }
  unsigned char* der = nullptr;
  int length = i2d_X509_REQ(request.get(), &der);
  OpensslMemory<unsigned char> encoded(der);
  if (length <= 0) return fail(takeOpensslError("the certificate request could not be encoded"));
  return Bytes(encoded.get(), encoded.get() + length);
}

std::string armourCsr(std::span<const uint8_t> der) { return chunkSplit(toBase64(der), 64, kCsrBegin, kCsrEnd); }

Result<Bytes> signTermBlock(EVP_PKEY* key, std::span<const uint8_t> block) {
  const int size = modulusBytes(key);
  if (size <= 0 || static_cast<size_t>(size) < block.size()) return fail("a chave RSA é menor que o bloco do termo");
  Bytes widened(static_cast<size_t>(size), 0);
  std::copy(block.begin(), block.end(), widened.end() - static_cast<ptrdiff_t>(block.size()));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  Bytes signature(static_cast<size_t>(size));
  size_t length = signature.size();
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), signature.data(), &length, widened.data(), widened.size()) != 1) {
    return fail(takeOpensslError("RSA private-key operation failed"));
  }
  return stripLeadingZeros(std::span(signature.data(), length));
}

std::string armourTermSignature(std::span<const uint8_t> signature) {
  return chunkSplit(toBase64(signature), 64, kTermBegin, kTermEnd);
}

Result<void> verificarAssinaturaRSA(EVP_PKEY* chavePublica, std::span<const uint8_t> assinatura,
                                    std::span<const uint8_t> dadosOriginais, const console::Output& out) {
  if (dadosOriginais.empty()) return fail("Dados originais vazios");
  out.line(fmt::format("Dados originais length: {}", dadosOriginais.size()));

  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  bool usable = chavePublica && EVP_PKEY_is_a(chavePublica, "RSA") &&
                EVP_PKEY_get_bn_param(chavePublica, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                EVP_PKEY_get_bn_param(chavePublica, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  Bignum modulus(n);
  Bignum exponent(e);
  if (!usable || BN_is_zero(modulus.get()) || BN_is_zero(exponent.get())) {
    takeOpensslError();
    return fail("Chave pública inválida");
  }
  if (assinatura.empty()) return fail("Assinatura vazia");
  Bignum signature(BN_bin2bn(assinatura.data(), static_cast<int>(assinatura.size()), nullptr));
  if (!signature) return fail(takeOpensslError());
  if (BN_cmp(signature.get(), modulus.get()) >= 0) return fail("Assinatura maior ou igual ao módulo N");

  // OpenSSL's public-key operation keeps its bounds on the modulus and the
  // exponent, so a request's key cannot make the check arbitrarily slow.
  Bytes minimal = stripLeadingZeros(assinatura);
  Bytes recovered(static_cast<size_t>(modulusBytes(chavePublica)));
  size_t length = recovered.size();
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, chavePublica, nullptr));
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &length, minimal.data(), minimal.size()) != 1) {
    return fail("Chave pública inválida: " + takeOpensslError());
  }
  Bytes value = stripLeadingZeros(std::span(recovered.data(), length));
  if (std::equal(value.begin(), value.end(), dadosOriginais.begin(), dadosOriginais.end())) {
    out.line("Assinatura é válida");
    return {};
  }
  out.line("Assinatura é inválida");
  return fail("Assinatura inválida");
}

Result<void> verificarTermoAssinado(std::string_view digitalTermSignature, std::string_view digitalTermHash,
                                    std::string_view csrBytes, const console::Output& out) {
  auto signature = decodeArmoured(digitalTermSignature, kTermBegin, kTermEnd);
  if (!signature) return fail("Erro ao decodificar a assinatura base64: ", signature.error());
  auto block = termBlockFromHex(digitalTermHash);
  if (!block) return std::unexpected(block.error());
  auto der = decodeArmoured(csrBytes, kCsrBegin, kCsrEnd);
  if (!der) return fail("Erro ao decodificar o CSR base64: ", der.error());

  const unsigned char* data = der->data();
  X509Req request(d2i_X509_REQ(nullptr, &data, static_cast<long>(der->size())));
  if (!request) return fail("Erro ao analisar o CSR: " + takeOpensslError("not a certificate request"));
  if (data != der->data() + der->size()) return fail("Erro ao analisar o CSR: dados sobrando depois do CSR");
  EVP_PKEY* publicKey = X509_REQ_get0_pubkey(request.get());
  if (!publicKey || !EVP_PKEY_is_a(publicKey, "RSA")) {
    takeOpensslError();
    return fail("Erro ao extrair a chave pública do CSR: não é uma chave RSA");
  }
  auto checked = verificarAssinaturaRSA(publicKey, *signature, *block, out);
  if (!checked) return fail("Erro ao verificar pkcs1: ", checked.error());
  return {};
}

}  // namespace zavivede::issuance
