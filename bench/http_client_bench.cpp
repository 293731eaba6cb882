// Round trips of the shared HTTP client against the agent's own HTTP server on
// 127.0.0.1: with pooled connections, with a fresh client per request (as the
// registration client does), and a streamed body.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "http/client/http_client.h"
#include "http/server/http_server.h"
#include "http/server/reply.h"
#include "http/server/router.h"

namespace {

using namespace zavivede;

// Runs the echo server on a thread of its own. The constructor returns only after listen has given
// the port, so url() is valid from then on.
class LoopbackPeer {
 public:
  LoopbackPeer() {
    http::Router router;
    // The body streams through on a worker, as a relayed one does.
    router.add("POST", "/echo", [](http::ReplyWriter& w, http::Request& r, const http::Params&) -> http::Outcome {
      // Counts the body without keeping it: a read error abandons the exchange, a read of 0 bytes
      // ends the body, and the total goes back as the reply for BM_StreamedBody to check.
      uint64_t total = 0;
      char buffer[65536];
      for (;;) {
        auto n = r.body->read(buffer, sizeof buffer);
        if (!n) return http::abandon(n.error().message);
        if (*n == 0) break;
        total += *n;
      }
      return writeText(w, 200, std::to_string(total));
    });
    server_ = std::make_unique<http::HttpServer>(std::make_shared<const http::Router>(std::move(router)));
    // Listening comes before the thread starts, so a client can't ask for the port before it is
    // known.
    port_ = server_->listen("0").value();
    runner_ = std::thread([this] { server_->run(); });
  }
  ~LoopbackPeer() {
    // The stop has to come first: join waits for run() to return, and a std::thread destroyed
    // while still joinable ends the process.
    server_->stop();
    runner_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/echo"; }

 private:
  std::unique_ptr<http::HttpServer> server_;
  uint16_t port_ = 0;
  std::thread runner_;
};

LoopbackPeer& peer() {
  // One server for all the benchmarks, started on first use; initialization of a local static is
  // thread-safe.
  static LoopbackPeer instance;
  return instance;
}

// Calling peer() here starts the server before the timed loop, so its start-up isn't measured.
http::HttpRequest smallPost() {
  http::HttpRequest request;
  request.method = "POST";
  request.url = peer().url();
  request.headers = {{"Authorization", "Bearer session"}};
  request.body = R"({"id":"token","action":"get-data"})";
  return request;
}

void BM_PooledRoundTrip(benchmark::State& state) {
  http::HttpClient client;
  http::HttpRequest request = smallPost();
  for (auto _ : state) {
    auto reply = client.send(request);
    if (!reply) state.SkipWithError(reply.error().message.c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PooledRoundTrip)->UseRealTime();

void BM_FreshClientRoundTrip(benchmark::State& state) {
  http::HttpRequest request = smallPost();
  for (auto _ : state) {
    // Made inside the loop, so building and destroying the client count in the time, unlike in
    // BM_PooledRoundTrip.
    http::HttpClient client;
    auto reply = client.send(request);
    if (!reply) state.SkipWithError(reply.error().message.c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreshClientRoundTrip)->UseRealTime();

void BM_PooledRoundTripThreads(benchmark::State& state) {
  // Static, so the four benchmark threads send through one client.
  static http::HttpClient client;
  http::HttpRequest request = smallPost();
  for (auto _ : state) {
    auto reply = client.send(request);
    if (!reply) state.SkipWithError(reply.error().message.c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PooledRoundTripThreads)->Threads(4)->UseRealTime();

void BM_StreamedBody(benchmark::State& state) {
  http::HttpClient client;
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    // Set back to 0 for each iteration, because the reader below captures it by reference and
    // works out from it what is left.
    uint64_t sent = 0;
    http::HttpRequest request;
    request.method = "POST";
    request.url = peer().url();
    request.bodyLength = size;
    request.bodyReader = [&](char* buffer, size_t room) -> Result<size_t> {
      // Gives at most what is left, then 0 once sent reaches size. With a room of 65536, the
      // 8388608 bytes would take 128 full pieces.
      size_t n = static_cast<size_t>(std::min<uint64_t>(room, size - sent));
      std::fill_n(buffer, n, 'x');
      sent += n;
      return n;
    };
    auto reply = client.send(request);
    // The reply is the server's count and a newline, "8388608\n" here, so a body cut short fails
    // the run.
    if (!reply || reply->body != std::to_string(size) + "\n") state.SkipWithError("body not delivered whole");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_StreamedBody)->Arg(8 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
