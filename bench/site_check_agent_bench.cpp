// What telling the calling site, and whether the user trusts it, costs a
// request to a signing route. bench/site_check.sh runs it and prints the
// table.
//
//   BM_SiteCheckPaired/<how>
//       GET /list-certificates/LOCAL/... on one keep-alive connection to the
//       agent's routes in this process, against the simulated signing
//       service, with an empty store, sent in turn as a program sends it (no
//       Origin: the site gate learns only that no page asks, which is all an
//       agent without sites did) and as a page of a trusted site sends it
//       (Origin, Referer and the Fetch Metadata fields of a browser): <how>
//       0, a site the maker built in (KX_ALLOWED_ORIGINS); 1, a site the user
//       allowed, in a file of choices of 50 sites, looked up in it at every
//       request. Each request is timed on its own, which goes first changing
//       every time. Counters: the median wall time of the program's request
//       (program_us), of the page's (page_us), and the median of the
//       differences of the pairs (added_us).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/file_descriptor.h"
#include "quiet_report.h"
#include "platform/identity/memory_identity_store.h"
#include "runtime/site_choices.h"
#include "kit/sim/signing_service.h"
#include "kit/in_process_agent.h"
#include "kit/fake_commands.h"
#include "kit/test_http.h"

namespace {

using namespace zavivede;
using namespace zavivede::testing;

const std::string kTarget = "/list-certificates/LOCAL/bench-session";
const std::string kSite = "https://app.example";

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_SiteCheckPaired(benchmark::State& state) {
  const bool chosen = state.range(0) != 0;
  TempDir folder;
  sim::SigningServiceSim service;
  SiteChoices choices(folder.path() + "/sites");
  Context context;
  context.signingUrls = SigningUrls{service.baseUrl(), service.baseUrl(), service.baseUrl(), service.baseUrl()};
  context.fixedEnvironment = Environment({chosen ? "KX_ALLOWED_ORIGINS=" : "KX_ALLOWED_ORIGINS=" + kSite});
  if (chosen) {
    for (int i = 0; i < 49; ++i) {
      (void)choices.set(*http::parseOrigin(fmt::format("https://site{}.example", i)), SiteChoice::Allow);
    }
    (void)choices.set(*http::parseOrigin(kSite), SiteChoice::Allow);
  }
  context.siteChoices = &choices;
  InProcessAgent agent;
  agent.start(context);
  TestConnection connection(agent.port());
  const TestRequest program{"GET", kTarget, {}, ""};
  const TestRequest page{"GET",
                         kTarget,
                         {{"Origin", kSite},
                          {"Referer", kSite + "/assinar"},
                          {"Sec-Fetch-Site", "cross-site"},
                          {"Sec-Fetch-Mode", "cors"},
                          {"Sec-Fetch-Dest", "empty"}},
                         ""};
  auto timed = [&](const TestRequest& request) -> std::optional<double> {
    auto start = std::chrono::steady_clock::now();
    if (connection.send(request).status != 200) return std::nullopt;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  if (!timed(program) || !timed(page)) return state.SkipWithError("the warm-up request failed");
  std::vector<double> programTimes, pageTimes, added;
  bool pageFirst = false;
  for (auto _ : state) {
    pageFirst = !pageFirst;
    auto first = timed(pageFirst ? page : program);
    auto second = timed(pageFirst ? program : page);
    if (!first || !second) return state.SkipWithError("a request failed");
    double pageTime = pageFirst ? *first : *second, programTime = pageFirst ? *second : *first;
    pageTimes.push_back(pageTime);
    programTimes.push_back(programTime);
    added.push_back(pageTime - programTime);
  }
  state.counters["program_us"] = median(programTimes);
  state.counters["page_us"] = median(pageTimes);
  state.counters["added_us"] = median(added);
}

}  // namespace

BENCHMARK(BM_SiteCheckPaired)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return zavivede::bench::runWithQuietAgent(argc, argv); }
