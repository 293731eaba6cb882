#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/console.h"
#include "base/error.h"
#include "base/handles.h"
#include "issuance/bytes.h"

// The key material of an issuance: the RSA key made on this machine and its
// protected file form, the certificate request, and the signature of the
// authority's digital term.
namespace zavivede::issuance {

inline constexpr std::string_view kCsrBegin = "-----BEGIN CERTIFICATE REQUEST-----";
inline constexpr std::string_view kCsrEnd = "-----END CERTIFICATE REQUEST-----";
inline constexpr std::string_view kTermBegin = "-----BEGIN PKCS1-----";
inline constexpr std::string_view kTermEnd = "-----END PKCS1-----";

// Lowercase hex SHA-256 of the bytes.
std::string sha256Hex(std::span<const uint8_t> bytes);
inline std::string sha256Hex(std::string_view text) { return sha256Hex(asBytes(text)); }

// Lines: the prefix (if any), the text cut into pieces of `size` bytes, the
// suffix (if any), joined by one line feed with none at the end.
std::string chunkSplit(std::string_view s, size_t size, std::string_view prefix, std::string_view sufix);

// The term digest fits a 255-byte block: a PKCS#1 type 1 block for a 2048-bit
// modulus without its leading zero, the digest placed as it comes.
inline constexpr size_t kTermBlockSize = 255;
inline constexpr size_t kMaxTermDigest = 253;

// The block for a hex digest; errors read "Erro ao abrir hash do termo
// digital: " and the cause (bad hex, or a digest longer than 253 bytes).
Result<Bytes> termBlockFromHex(std::string_view digestHex);

// The protected key file: a 12-byte random nonce, then the AES-256-GCM
// ciphertext and its 16-byte tag; the key is the SHA-256 of the password and
// there is no associated data. The layout is stored on users' machines, so it
// never changes.
Result<Bytes> sealWithPassword(std::span<const uint8_t> plain, std::string_view password);
// Errors: "Dados inválidos" when shorter than a nonce, otherwise the cipher's
// failure (a wrong password or an altered file fails authentication).
Result<SecretBytes> openWithPassword(std::span<const uint8_t> sealed, std::string_view password);

// A new RSA-2048 key with two primes and exponent 65537.
Result<PKey> generateRsaKey();
// PKCS#1 RSAPrivateKey DER, and back (nothing else is accepted).
Result<SecretBytes> toPkcs1Der(EVP_PKEY* key);
Result<PKey> fromPkcs1Der(std::span<const uint8_t> der);

// A PKCS#10 request, version 0, whose subject is the one common name, with
// an empty attribute set, signed with SHA-256 with RSA (PKCS#1 v1.5).
Result<Bytes> makeCsrDer(EVP_PKEY* key, std::string_view commonName);
std::string armourCsr(std::span<const uint8_t> der);

// The block raised to the private exponent, big-endian with leading zero
// bytes dropped. Computed by OpenSSL's private-key operation without padding
// on the block widened with zero bytes to the modulus length: blinded and
// constant-time, it gives the same integer as a plain exponentiation.
Result<Bytes> signTermBlock(EVP_PKEY* key, std::span<const uint8_t> block);
std::string armourTermSignature(std::span<const uint8_t> signature);

// The raw RSA check: the signature raised to the public exponent must equal
// the original bytes exactly. Writes "Dados originais length: <n>" and then
// "Assinatura é válida" or "Assinatura é inválida" on standard output.
// Errors: "Dados originais vazios", "Chave pública inválida", "Assinatura
// vazia", "Assinatura maior ou igual ao módulo N", "Assinatura inválida".
Result<void> verificarAssinaturaRSA(EVP_PKEY* chavePublica, std::span<const uint8_t> assinatura,
                                    std::span<const uint8_t> dadosOriginais,
                                    const console::Output& out = console::Output());

// Checks an armoured term signature against the hex digest and the public key
// of an armoured CSR (whose own signature is not checked).
Result<void> verificarTermoAssinado(std::string_view digitalTermSignature, std::string_view digitalTermHash,
                                    std::string_view csrBytes, const console::Output& out = console::Output());

}  // namespace zavivede::issuance
