#include "kit/sim/registration_ca.h"

#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "base/codecs.h"
#include "base/handles.h"

namespace zavivede::sim {
namespace {

[[noreturn]] void failWith(const std::string& what) { throw std::runtime_error("test CA: " + what); }

std::shared_ptr<EVP_PKEY> makeKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) failWith("key generation failed");
  return std::shared_ptr<EVP_PKEY>(PKey(key));
}

void addExtension(X509* certificate, X509* issuer, const CertificateExtension& wanted) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509Ext extension(X509V3_EXT_conf_nid(nullptr, &ctx, wanted.nid, wanted.value));
  if (!extension || !X509_add_ext(certificate, extension.get(), -1)) {
    failWith(std::string("bad extension ") + wanted.value);
  }
}

// The authority's and the holders' certificates differ only in what they
// may be used for.
Der makeCertificate(EVP_PKEY* subjectKey, std::string_view cn, EVP_PKEY* issuerKey, const Der* issuerDer,
                    uint64_t serial, bool authority) {
  static constexpr CertificateExtension kAuthority[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,keyCertSign,cRLSign"},
      {NID_subject_key_identifier, "hash"},
  };
  static constexpr CertificateExtension kHolder[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,nonRepudiation,keyEncipherment"},
      {NID_subject_key_identifier, "hash"},
  };
  return signCertificate(subjectKey, cn, issuerKey, issuerDer, serial, 365,
                         authority ? std::span<const CertificateExtension>(kAuthority)
                                   : std::span<const CertificateExtension>(kHolder));
}

void appendLength(Der& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  Der digits;
  for (size_t rest = length; rest; rest >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(rest & 0xff));
  out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

// A constructed element: definite length, or indefinite with its two end
// bytes.
Der constructed(uint8_t tag, const Der& content, P7Encoding encoding) {
  Der out{tag};
  if (encoding == P7Encoding::Ber) {
    out.push_back(0x80);
    out.insert(out.end(), content.begin(), content.end());
    out.push_back(0x00);
    out.push_back(0x00);
  } else {
    appendLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
  }
  return out;
}

Der concat(std::initializer_list<Der> parts) {
  Der out;
  for (const Der& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

Der signCertificate(EVP_PKEY* subjectKey, std::string_view commonName, EVP_PKEY* issuerKey, const Der* issuer,
                    uint64_t serial, long days, std::span<const CertificateExtension> extensions) {
  X509Cert certificate(X509_new());
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * days);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.data()),
                                  static_cast<int>(commonName.size()), -1, 0)) {
    failWith("bad common name");
  }
  X509Cert issuing;
  if (issuer) {
    issuing = parseCertificate(*issuer);
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuing.get()));
  } else {
    X509_set_issuer_name(certificate.get(), name);
  }
  X509_set_pubkey(certificate.get(), subjectKey);
  for (const CertificateExtension& extension : extensions) {
    addExtension(certificate.get(), issuing ? issuing.get() : certificate.get(), extension);
  }
  if (X509_sign(certificate.get(), issuerKey, EVP_sha256()) <= 0) failWith("signing failed");
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate.get(), &der);
  OpensslMemory<unsigned char> encoded(der);
  if (length <= 0) failWith("encoding failed");
  return Der(encoded.get(), encoded.get() + length);
}

X509Cert parseCertificate(const Der& der) {
  const unsigned char* cursor = der.data();
  X509Cert certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!certificate) failWith("unreadable certificate");
  return certificate;
}

TestCa::TestCa() : rootKey_(makeKey()), intermediateKey_(makeKey()) {
  root_ = makeCertificate(rootKey_.get(), "Zavivede Test Root CA", rootKey_.get(), nullptr, 1, true);
  intermediate_ = makeCertificate(intermediateKey_.get(), "Zavivede Test Issuing CA", rootKey_.get(), &root_, 2, true);
}

TestCa::~TestCa() = default;

Der TestCa::issue(EVP_PKEY* publicKey, std::string_view commonName) {
  return makeCertificate(publicKey, commonName, intermediateKey_.get(), &intermediate_, ++serial_, false);
}

std::string writeP7b(const std::vector<Der>& certificates, P7Encoding encoding) {
  const Der signedDataOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  const Der dataOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  Der certs;
  for (const Der& certificate : certificates) certs.insert(certs.end(), certificate.begin(), certificate.end());
  Der signedData = constructed(
      0x30,
      concat({Der{0x02, 0x01, 0x01},                    // version 1
              Der{0x31, 0x00},                          // no digest algorithms
              constructed(0x30, dataOid, encoding),     // no content
              constructed(0xA0, certs, encoding),       // [0] IMPLICIT SET OF Certificate
              Der{0x31, 0x00}}),                        // no signers
      encoding);
  Der contentInfo = constructed(0x30, concat({signedDataOid, constructed(0xA0, signedData, encoding)}), encoding);

  std::string base64 = toBase64(contentInfo);
  std::string pem = "-----BEGIN PKCS7-----\n";
  for (size_t at = 0; at < base64.size(); at += 64) pem += base64.substr(at, 64) + "\n";
  pem += "-----END PKCS7-----\n";
  return pem;
}

std::string commonNameOf(const Der& certificate) {
  X509Cert parsed = parseCertificate(certificate);
  X509_NAME* name = X509_get_subject_name(parsed.get());
  int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return "";
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(ASN1_STRING_length(value)));
}

}  // namespace zavivede::sim
