// How soon a page's request that waits for the user's answer about its site
// is answered once the user answers. bench/site_answer.sh runs it and prints
// the figures. Target: within 100 ms of the answer.
//
//   BM_AnswerToReply/<answer>
//       The agent's binary on a session bus of the benchmark's own, with the
//       test kit's stand-in notification server. Each round, a site the
//       agent never met (a new one every round) asks through a page's
//       request (GET /check-request-certificate, a business route, as a
//       browser sends it, on a connection of its own); once the question is
//       on the stand-in's screen, the stand-in answers it (<answer> 0,
//       "allow", which the business system simulated on 127.0.0.1 then
//       serves; 1, "refuse") and the time from that answer (ActionInvoked
//       on its way to the bus) to the page's whole reply is taken.
//       Counters over the rounds: median_ms, p90_ms, worst_ms.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/codecs.h"
#include "quiet_report.h"
#include "kit/sim/business_system.h"
#include "kit/sim/notification_server.h"
#include "kit/agent_process.h"
#include "kit/private_bus.h"
#include "kit/test_http.h"

namespace {

using namespace zavivede;
using namespace zavivede::testing;

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_AnswerToReply(benchmark::State& state) {
  const bool allow = state.range(0) == 0;
  PrivateBus bus;
  sim::NotificationServer desk(bus.address());
  sim::BusinessSystemSim business({"Basic " + toBase64("acme@loja-7:k3y-of-the-store"), "tok-REST-5a7f"});
  Agent agent(AgentOptions{.env = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "KX_SH_APP_FULL=" + business.baseUrl(),
                                   "KX_SH_APP=acme", "KX_SH_ID=loja-7", "KX_SH_KEY=k3y-of-the-store",
                                   "KX_API_BEARER=tok-REST-5a7f"}});
  if (!agent.waitListening()) return state.SkipWithError("the agent did not start");
  const std::string host = "127.0.0.1:" + std::to_string(agent.port());
  std::vector<double> times;
  size_t round = 0;
  for (auto _ : state) {
    const std::string site = fmt::format("https://site-{}-{}.example", allow ? "allowed" : "refused", ++round);
    TestConnection page(agent.port());
    page.sendRaw(fmt::format("GET /check-request-certificate?pedido={} HTTP/1.1\r\nHost: {}\r\nOrigin: {}\r\n"
                             "Referer: {}/loja\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n"
                             "Sec-Fetch-Dest: empty\r\nConnection: close\r\n\r\n",
                             round, host, site, site));
    auto question = desk.waitForNotification(round);
    if (!question || question->body.find(site) == std::string::npos) {
      return state.SkipWithError(("no question about " + site + ": " + agent.process().err()).c_str());
    }
    auto answered = std::chrono::steady_clock::now();
    desk.answer(question->id, allow ? "allow" : "refuse");
    std::string reply = page.readRaw();
    auto done = std::chrono::steady_clock::now();
    if (!reply.starts_with(allow ? "HTTP/1.1 200 " : "HTTP/1.1 403 ")) {
      return state.SkipWithError(("the page was answered " + statusLine(reply)).c_str());
    }
    times.push_back(std::chrono::duration<double, std::milli>(done - answered).count());
  }
  state.counters["median_ms"] = median(times);
  state.counters["p90_ms"] = percentile(times, 0.9);
  state.counters["worst_ms"] = *std::max_element(times.begin(), times.end());
  agent.process().signal(SIGTERM);
  agent.process().waitExit();
}

}  // namespace

int main(int argc, char** argv) {
  // A fixed number of rounds, each a new site: ROUNDS, else 200 a kind.
  const char* rounds = std::getenv("ROUNDS");
  const int64_t count = rounds ? std::max<int64_t>(1, std::atoll(rounds)) : 200;
  return zavivede::bench::runWithQuietAgent(argc, argv, [count] {
    benchmark::RegisterBenchmark("BM_AnswerToReply", BM_AnswerToReply)
        ->Arg(0)
        ->Arg(1)
        ->Iterations(count)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  });
}
