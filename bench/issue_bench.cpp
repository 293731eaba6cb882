// The in-process parts of an issuance that bench/issue.sh reports besides the
// key step through the agent: assembling the PFX from a key and a chain of
// three, and the key generation alone.
#include <benchmark/benchmark.h>

#include <openssl/x509.h>

#include <stdexcept>

#include "issuance/key_material.h"
#include "issuance/pfx.h"

using namespace zavivede;
using namespace zavivede::issuance;

namespace {

// Builds a certificate for subject signed by issuerKey. A null issuer means self-signed: the
// certificate then takes its own subject as issuer name.
X509Cert makeCertificate(EVP_PKEY* subject, const char* cn, EVP_PKEY* issuerKey, X509* issuer, long serial) {
  X509Cert certificate(X509_new());
  // The field counts from zero, so 2 stands for X.509 version 3.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
  // The subject has to be set before the issuer name, which for a root is copied from this same
  // certificate.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(certificate.get(),
                       X509_get_subject_name(issuer ? issuer : certificate.get()));
  X509_set_pubkey(certificate.get(), subject);
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  if (X509_sign(certificate.get(), issuerKey, EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
  return certificate;
}

// Three keys and the certificates that tie them together: the root signs the intermediate, and the
// intermediate signs the holder.
struct Chain {
  PKey holderKey;
  PKey rootKey;
  PKey intermediateKey;
  std::vector<X509Cert> p7bOrder;  // root, intermediate, holder

  Chain()
      : holderKey(std::move(*generateRsaKey())),
        rootKey(std::move(*generateRsaKey())),
        intermediateKey(std::move(*generateRsaKey())) {
    X509Cert root = makeCertificate(rootKey.get(), "Bench Root CA", rootKey.get(), nullptr, 1);
    X509Cert intermediate =
        makeCertificate(intermediateKey.get(), "Bench Issuing CA", rootKey.get(), root.get(), 2);
    X509Cert holder =
        makeCertificate(holderKey.get(), "BENCH00000000001 11222333000181", intermediateKey.get(), intermediate.get(), 3);
    // The moves wait until all three certificates exist, since each moved-from pointer is empty
    // and the later certificates need their issuer's.
    p7bOrder.push_back(std::move(root));
    p7bOrder.push_back(std::move(intermediate));
    p7bOrder.push_back(std::move(holder));
  }
};

void BM_AssemblePfx(benchmark::State& state) {
  // Static, so the three key generations happen once and outside the timed loop.
  static Chain chain;
  size_t bytes = 0;
  for (auto _ : state) {
    auto pfx = buildPfxFromChain(chain.holderKey.get(), chain.p7bOrder, "senha do pedido");
    if (!pfx) {
      state.SkipWithError(pfx.error().message.c_str());
      return;
    }
    // Keeps the size of the last PFX, reported as a counter beside the time.
    bytes = pfx->size();
    benchmark::DoNotOptimize(pfx);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AssemblePfx)->Unit(benchmark::kMillisecond);

void BM_GenerateRsaKey(benchmark::State& state) {
  for (auto _ : state) {
    auto key = generateRsaKey();
    benchmark::DoNotOptimize(key);
  }
}
// A fixed count of eight, so the library doesn't pick the number of iterations from the elapsed
// time.
BENCHMARK(BM_GenerateRsaKey)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
