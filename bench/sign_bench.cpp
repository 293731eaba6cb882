// Signatures per second of a signing transaction, and the time of listing the
// certificates, over real NSS databases. bench/sign.sh builds the databases
// and runs this next to OpenSSL's own RSA-2048 signing loop:
//
//   ZV_BENCH_NSSDB_ONE    a database with one RSA-2048 identity
//   ZV_BENCH_NSSDB_FIFTY  a database with fifty identities
//
// The agent's progress lines go to /dev/null; the report goes to standard error.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/identity/nss_identity_store.h"
#include "signing/inventory.h"
#include "signing/sign_identity.h"

namespace {

using zavivede::platform::NssIdentityStore;

std::string databaseDir(const char* variable) {
  const char* value = std::getenv(variable);
  return value ? value : "";
}

void BM_SignTransaction(benchmark::State& state) {
  std::string dir = databaseDir("ZV_BENCH_NSSDB_ONE");
  if (dir.empty()) return state.SkipWithError("ZV_BENCH_NSSDB_ONE is not set");
  NssIdentityStore store(dir);
  auto records = zavivede::signing::listCertificates(store);
  if (records.size() != 1) return state.SkipWithError("the database must hold exactly one identity");
  const auto& identity = records.front();

  std::vector<std::string> digests;
  for (int64_t i = 0; i < state.range(0); ++i) {
    std::string hex;
    for (int b = 0; b < 32; ++b) hex += fmt::format("{:02x}", (i * 31 + b * 7) & 0xff);
    digests.push_back(hex);
  }
  // On one thread: the comparison with `openssl speed` is of one core's work.
  const zavivede::platform::SigningThreads oneThread{};
  for (auto _ : state) {
    auto signatures = zavivede::signing::signWithMyIdentity(store, identity.CN, identity.Alias, digests, oneThread);
    if (!signatures) return state.SkipWithError(signatures.error().message.c_str());
    benchmark::DoNotOptimize(signatures->data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel("signatures");
}

// The store's key alone, fetched once: what NSS itself costs per signature,
// without finding the identity and decoding and encoding hex.
void BM_StoreKeySign(benchmark::State& state) {
  std::string dir = databaseDir("ZV_BENCH_NSSDB_ONE");
  if (dir.empty()) return state.SkipWithError("ZV_BENCH_NSSDB_ONE is not set");
  NssIdentityStore store(dir);
  auto identities = store.identities();
  if (!identities || identities->size() != 1) return state.SkipWithError("the database must hold exactly one identity");
  auto key = identities->front()->privateKey();
  if (!key) return state.SkipWithError(key.error().message.c_str());
  std::vector<uint8_t> digest(32, 0x5a);
  for (auto _ : state) {
    auto signature = (*key)->sign(zavivede::platform::HashKind::Sha256, digest);
    if (!signature) return state.SkipWithError(signature.error().message.c_str());
    benchmark::DoNotOptimize(signature->data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ListCertificates(benchmark::State& state) {
  std::string dir = databaseDir(state.range(0) == 1 ? "ZV_BENCH_NSSDB_ONE" : "ZV_BENCH_NSSDB_FIFTY");
  if (dir.empty()) return state.SkipWithError("ZV_BENCH_NSSDB_ONE or ZV_BENCH_NSSDB_FIFTY is not set");
  NssIdentityStore store(dir);
  if (zavivede::signing::listCertificates(store).size() != static_cast<size_t>(state.range(0))) {
    return state.SkipWithError("the database holds another number of identities");
  }
  for (auto _ : state) {
    auto records = zavivede::signing::listCertificates(store);
    benchmark::DoNotOptimize(records.data());
  }
}

}  // namespace

BENCHMARK(BM_SignTransaction)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreKeySign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListCertificates)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  int quiet = ::open("/dev/null", O_WRONLY);
  if (quiet >= 0) {
    ::dup2(quiet, STDOUT_FILENO);
    ::close(quiet);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
