#include "issuance/pfx.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>

#include <string>

#include "base/openssl_error.h"

namespace zavivede::issuance {
namespace {

// The PEM block's name, header and content as OpenSSL hands them out.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

// OpenSSL's legacy algorithms (RC2 among them) are kept away from the rest of
// the process: only the PFX assembly sees them, through this context.
struct LegacyContext {
  LibraryContext context{OSSL_LIB_CTX_new()};
  Provider defaults;
  Provider legacy;
  ~LegacyContext() {
    // Providers go before their context.
    legacy.reset();
    defaults.reset();
  }
};

Result<void> loadLegacy(LegacyContext& ctx) {
  if (!ctx.context) return fail(takeOpensslError("no OpenSSL library context"));
  ctx.defaults.reset(OSSL_PROVIDER_load(ctx.context.get(), "default"));
  if (!ctx.defaults) return fail("o provedor default do OpenSSL não pôde ser carregado: " + takeOpensslError());
  ctx.legacy.reset(OSSL_PROVIDER_load(ctx.context.get(), "legacy"));
  if (!ctx.legacy) {
    return fail("o provedor legacy do OpenSSL (RC2, exigido pelo PFX) não está disponível: " + takeOpensslError());
  }
  return {};
}

}  // namespace

Result<std::vector<X509Cert>> readP7bCertificates(std::string_view p7bText) {
  Bio bio(BIO_new_mem_buf(p7bText.data(), static_cast<int>(p7bText.size())));
  PemBlock block;
  if (!bio || PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1) {
    takeOpensslError();
    return fail("nenhum bloco PEM encontrado");
  }
  const unsigned char* data = block.data;
  Pkcs7 p7(d2i_PKCS7(nullptr, &data, block.length));
  if (!p7) return fail(takeOpensslError("not a PKCS#7 structure"));
  if (!PKCS7_type_is_signed(p7.get()) || !p7->d.sign) return fail("o PKCS#7 não é um SignedData");
  STACK_OF(X509)* certificates = p7->d.sign->cert;
  int count = certificates ? sk_X509_num(certificates) : 0;
  if (count == 0) return fail("o SignedData não tem certificados");
  std::vector<X509Cert> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    X509* certificate = sk_X509_value(certificates, i);
    X509_up_ref(certificate);
    out.emplace_back(certificate);
  }
  return out;
}

Result<Bytes> buildPfx(EVP_PKEY* key, const X509* holder, const std::vector<const X509*>& authorities,
                       std::string_view password) {
  LegacyContext legacy;
  if (auto loaded = loadLegacy(legacy); !loaded) return std::unexpected(loaded.error());

  X509Stack chain(sk_X509_new_null());
  if (!chain) return fail(takeOpensslError("out of memory"));
  for (const X509* authority : authorities) {
    if (!sk_X509_push(chain.get(), const_cast<X509*>(authority))) return fail(takeOpensslError("out of memory"));
  }
  Secret pass(password);
  // No friendly name; the localKeyId (SHA-1 of the holder's DER) ties the key
  // to its certificate. OpenSSL refuses a key that does not belong to it.
  Pkcs12 p12(PKCS12_create_ex(pass.c_str(), nullptr, key, const_cast<X509*>(holder), chain.get(),
                              NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC,
                              /*iter=*/2048, /*mac_iter=*/-1, /*keytype=*/0, legacy.context.get(), nullptr));
  if (!p12) return fail(takeOpensslError("PKCS#12 assembly failed"));
  // The MAC is set here: OpenSSL's own default would be HMAC-SHA-256.
  if (PKCS12_set_mac(p12.get(), pass.c_str(), -1, nullptr, 8, 1, EVP_sha1()) != 1) {
    return fail(takeOpensslError("PKCS#12 MAC failed"));
  }
  unsigned char* der = nullptr;
  int length = i2d_PKCS12(p12.get(), &der);
  OpensslMemory<unsigned char> encoded(der);
  if (length <= 0) return fail(takeOpensslError("PKCS#12 encoding failed"));
  return Bytes(encoded.get(), encoded.get() + length);
}

Result<Bytes> buildPfxFromChain(EVP_PKEY* key, const std::vector<X509Cert>& p7bOrder, std::string_view password) {
  if (p7bOrder.empty()) return fail("nenhum certificado para o PFX");
  std::vector<const X509*> authorities;
  for (size_t i = 0; i + 1 < p7bOrder.size(); ++i) authorities.push_back(p7bOrder[i].get());
  return buildPfx(key, p7bOrder.back().get(), authorities, password);
}

}  // namespace zavivede::issuance
