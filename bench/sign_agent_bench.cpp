// Signing transactions through the running agent against the simulated
// signing service, serial against parallel, with the NSS floor of one
// signature in the same run. bench/sign_batch.sh runs it and prints the table.
//
//   BM_Transaction/<digests>/<parallel>
//       GET /run-sync-transaction/LOCAL/... on an agent whose HOME holds an
//       NSS database with one RSA-2048 identity: the fetch of a transaction
//       of that many SHA-256 digests, the signing, the return of the
//       signatures, the check-mark reply. Two agents run side by side, one
//       with ZV_SIGNING_THREADS=1 (serial), one as built (parallel). Wall
//       time; the returned signatures are checked with OpenSSL after the runs.
//       <parallel> 2: the agent named by ZV_BASELINE_AGENT, when set (an
//       earlier build, to compare with what signing cost before).
//   BM_NssSignature/<kind>/threads:<n>
//       Signatures with the NSS key of the same database in this process, on
//       one thread: the floor of what a digest costs (0: RSA-2048, 1: P-256);
//       on two threads, each with a key of its own: how far NSS itself scales.
//   BM_InProcessBatch/<digests>/<parallel>/<kind>
//       signWithMyIdentity in this process, serially or on the process's
//       signing threads with every batch shared, however short: where
//       sharing starts to pay.
//
// The simulated service listens on the agent's LOCAL address,
// 127.0.0.1:8787, which must be free when a BM_Transaction case runs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_descriptor.h"
#include "quiet_report.h"
#include "platform/identity/batch_signer.h"
#include "platform/identity/nss_identity_store.h"
#include "runtime/build_config.h"
#include "signing/sign_identity.h"
#include "kit/sim/signing_service.h"
#include "kit/agent_process.h"
#include "kit/nss_store.h"
#include "kit/signature_check.h"
#include "kit/test_http.h"

namespace {

using namespace zavivede::testing;
using zavivede::platform::HashKind;
using json = nlohmann::json;

uint16_t localServicePort() {
  std::string url = zavivede::build::signingUrlLocal;
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

std::vector<std::string> digests(int64_t count) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < count; ++i) {
    std::string hex;
    for (int b = 0; b < 32; ++b) hex += fmt::format("{:02x}", (i * 31 + b * 7) & 0xff);
    out.push_back(hex);
  }
  return out;
}

// The database and NSS opened in this process, which every benchmark uses.
struct Identities {
  TempDir home;
  NssTestStore database{home.path()};
  const NssTestIdentity& rsa = database.addIdentity("Bench RSA", TestKeyType::Rsa2048);
  const NssTestIdentity& ec = database.addIdentity("Bench EC", TestKeyType::EcP256);
  zavivede::platform::NssIdentityStore store{database.databaseDir()};

  const NssTestIdentity& identity(int64_t kind) const { return kind == 0 ? rsa : ec; }
};

// The simulated service and the agents over the same database, which only
// the transactions use: the in-process cases run without the LOCAL address.
struct Agents {
  zavivede::sim::SigningServiceSim service{localServicePort()};
  Agent serial;
  Agent parallel;
  std::optional<Agent> baseline;

  explicit Agents(const std::string& home)
      : serial(AgentOptions{.env = {"ZV_SIGNING_THREADS=1"}, .home = home}), parallel(AgentOptions{.home = home}) {
    if (const char* program = std::getenv("ZV_BASELINE_AGENT")) {
      baseline.emplace(AgentOptions{.program = program, .home = home});
    }
    if (!serial.waitListening() || !parallel.waitListening() || (baseline && !baseline->waitListening())) {
      throw std::runtime_error("an agent did not start");
    }
  }

  Agent* agent(int64_t kind) {
    if (kind == 2) return baseline ? &*baseline : nullptr;
    return kind == 1 ? &parallel : &serial;
  }
};

// Made on first use and kept for the whole run; a failure to make it skips
// every case that needs it.
template <class T, class Make>
T* madeOnce(benchmark::State& state, Make make) {
  static std::mutex lock;
  static std::unique_ptr<T> made;
  static std::string failure;
  std::lock_guard guard(lock);
  if (!made && failure.empty()) {
    try {
      made = make();
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  if (!made) state.SkipWithError(failure.c_str());
  return made.get();
}

Identities* sharedIdentities(benchmark::State& state) {
  return madeOnce<Identities>(state, [] { return std::make_unique<Identities>(); });
}

Agents* agents(benchmark::State& state, const Identities& ids) {
  return madeOnce<Agents>(state, [&] { return std::make_unique<Agents>(ids.home.path()); });
}

void BM_Transaction(benchmark::State& state) {
  Identities* ids = sharedIdentities(state);
  if (!ids) return;
  Agents* running = agents(state, *ids);
  if (!running) return;
  auto batch = digests(state.range(0));
  json documents = json::array();
  for (const auto& digest : batch) documents.push_back({{"messageDigestRaw", digest}, {"status", "pending"}});
  running->service.onTransactionFetch(zavivede::sim::SimReply::json(
      json{{"documents", documents},
           {"authData", {{"default_certificate", {{"cn", ids->rsa.cn}, {"alias", ids->rsa.certificate.alias}}}}}}
          .dump()));
  Agent* agent = running->agent(state.range(1));
  if (!agent) return state.SkipWithError("no ZV_BASELINE_AGENT");
  const std::string target = "/run-sync-transaction/LOCAL/bench-session/bench-token";
  if (httpGet(agent->port(), target).status != 200) return state.SkipWithError("the warm-up transaction failed");

  for (auto _ : state) {
    if (httpGet(agent->port(), target).status != 200) return state.SkipWithError("a transaction failed");
  }

  json returned = json::parse(running->service.requests().back().body);
  for (size_t i = 0; i < batch.size(); ++i) {
    std::string signature = returned["documents"][i]["signatureRaw"];
    if (!verifiesWithCertificate(ids->rsa.certificate.der, HashKind::Sha256, fromHex(batch[i]), fromHex(signature))) {
      return state.SkipWithError("a returned signature does not verify");
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_NssSignature(benchmark::State& state) {
  Identities* ids = sharedIdentities(state);
  if (!ids) return;
  const auto& identity = ids->identity(state.range(0));
  auto identities = ids->store.identities();
  if (!identities) return state.SkipWithError(identities.error().message.c_str());
  std::unique_ptr<zavivede::platform::SigningKey> key;
  for (const auto& candidate : *identities) {
    auto der = candidate->certificate();
    if (der && *der == identity.certificate.der) {
      auto fetched = candidate->privateKey();
      if (!fetched) return state.SkipWithError(fetched.error().message.c_str());
      key = std::move(*fetched);
    }
  }
  if (!key) return state.SkipWithError("the identity is not in the database");
  std::vector<uint8_t> digest(32, 0x5a);
  for (auto _ : state) {
    auto signature = key->sign(HashKind::Sha256, digest);
    if (!signature) return state.SkipWithError(signature.error().message.c_str());
    benchmark::DoNotOptimize(signature->data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InProcessBatch(benchmark::State& state) {
  Identities* ids = sharedIdentities(state);
  if (!ids) return;
  const auto& identity = ids->identity(state.range(2));
  auto batch = digests(state.range(0));
  // Parallel here shares every batch, however short, to show where that
  // starts to pay.
  auto threads = zavivede::platform::SigningThreads{};
  if (state.range(1)) {
    static zavivede::platform::SigningPool pool;
    threads = pool.threads();
    threads.fewestToShare = 1;
  }
  for (auto _ : state) {
    auto signatures =
        zavivede::signing::signWithMyIdentity(ids->store, identity.cn, identity.certificate.alias, batch, threads);
    if (!signatures) return state.SkipWithError(signatures.error().message.c_str());
    benchmark::DoNotOptimize(signatures->data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_Transaction)
    ->ArgsProduct({{1, 10, 100, 200, 1000}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NssSignature)->Arg(0)->Arg(1)->ThreadRange(1, 2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InProcessBatch)
    ->ArgsProduct({{1, 2, 3, 4, 6, 8}, {0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  return zavivede::bench::runWithQuietAgent(argc, argv, [] {
    if (std::getenv("ZV_BASELINE_AGENT")) {
      benchmark::RegisterBenchmark("BM_Transaction", BM_Transaction)
          ->ArgsProduct({{1, 10, 100, 200, 1000}, {2}})
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  });
}
