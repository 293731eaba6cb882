// Writing and leniently reading a signing transaction-sized record.
#include <benchmark/benchmark.h>

#include "base/records.h"
#include "signing/signing_records.h"

namespace bench_records {

using namespace zavivede;
using signing::Document;
using signing::Transaction;

// Each document carries 64 + 512 characters of filler, so 100 documents hold 57600 characters
// besides the JSON around them.
Transaction sample(int64_t documents) {
  Transaction t;
  t.Id = "token";
  t.Action = "set-data";
  t.Time = "2024-01-01T00:00:00Z";
  // The optional list must exist before the loop can push into it.
  t.Documents.emplace();
  for (int64_t i = 0; i < documents; ++i) {
    t.Documents->push_back(Document{std::string(64, 'a'), std::string(512, 'b'), "pending"});
  }
  return t;
}

void BM_WriteTransaction(benchmark::State& state) {
  Transaction t = sample(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = toJson(t);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // The same record is written every time, so the last size stands for each iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteTransaction)->Arg(1)->Arg(100);

void BM_DecodeTransactionLeniently(benchmark::State& state) {
  std::string text = toJson(sample(state.range(0)));
  for (auto _ : state) {
    // A fresh record each time, so nothing decoded earlier is left in it; making it is part of the
    // measured time.
    Transaction t;
    decodeLenient(text, t);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeTransactionLeniently)->Arg(1)->Arg(100);

}  // namespace bench_records

BENCHMARK_MAIN();
