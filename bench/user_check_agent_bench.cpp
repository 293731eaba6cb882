// What the check that a caller is a process of the agent's own user costs a
// request to a signing route. bench/user_check.sh runs it and prints the
// table.
//
//   BM_CheckPaired/<fresh>
//       GET /list-certificates/LOCAL/... on the agent's routes in this
//       process, against the simulated signing service, with an empty store,
//       to two agents in turn: one that learns the caller's user from the
//       kernel, as the agent does, and one whose lookup answers our own user
//       without asking (a setting only a benchmark can make). Each request is
//       timed on its own, so a machine whose load changes during the run
//       weighs on both alike. <fresh> 1: a new connection for every request,
//       so every request pays for a lookup; 0: one keep-alive connection to
//       each, which pays for it once. Counters: the median wall time of a
//       request without the check (off_us), with it (on_us), and the median
//       of the differences of the pairs (added_us).
//   BM_SocketOwner/<fresh>
//       The kernel's answer alone for one loopback connection: on the kept
//       netlink socket (0), as the agent asks, or on a new one each time (1).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "base/file_descriptor.h"
#include "quiet_report.h"
#include "platform/identity/memory_identity_store.h"
#include "platform/socket_owner.h"
#include "kit/sim/signing_service.h"
#include "kit/in_process_agent.h"
#include "kit/test_http.h"

namespace {

using namespace zavivede;
using namespace zavivede::testing;

const std::string kTarget = "/list-certificates/LOCAL/bench-session";

struct Served {
  sim::SigningServiceSim service;
  Context context;
  InProcessAgent agent;

  explicit Served(bool check) {
    context.signingUrls = SigningUrls{service.baseUrl(), service.baseUrl(), service.baseUrl(), service.baseUrl()};
    if (!check) {
      context.peerOwner = [](const platform::TcpEnd&, const platform::TcpEnd&) -> Result<uid_t> {
        return ::geteuid();
      };
    }
    agent.start(context);
  }
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_CheckPaired(benchmark::State& state) {
  Served off(false), on(true);
  const bool fresh = state.range(0) != 0;
  std::optional<TestConnection> keptOff, keptOn;
  if (!fresh) {
    keptOff.emplace(off.agent.port());
    keptOn.emplace(on.agent.port());
  }
  // One request, timed: its wall time in microseconds, or none when it failed.
  auto timed = [&](Served& served, std::optional<TestConnection>& kept) -> std::optional<double> {
    auto start = std::chrono::steady_clock::now();
    int status = kept ? kept->send({"GET", kTarget, {}, ""}).status : httpGet(served.agent.port(), kTarget).status;
    if (status != 200) return std::nullopt;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  if (!timed(off, keptOff) || !timed(on, keptOn)) return state.SkipWithError("the warm-up request failed");
  std::vector<double> offTimes, onTimes, added;
  bool onFirst = false;
  for (auto _ : state) {
    // Which goes first changes every time, so neither gains by its place.
    onFirst = !onFirst;
    auto first = onFirst ? timed(on, keptOn) : timed(off, keptOff);
    auto second = onFirst ? timed(off, keptOff) : timed(on, keptOn);
    if (!first || !second) return state.SkipWithError("a request failed");
    double withCheck = onFirst ? *first : *second, without = onFirst ? *second : *first;
    onTimes.push_back(withCheck);
    offTimes.push_back(without);
    added.push_back(withCheck - without);
  }
  state.counters["off_us"] = median(offTimes);
  state.counters["on_us"] = median(onTimes);
  state.counters["added_us"] = median(added);
}

// One loopback connection of our own, its two ends as the agent sees them.
struct Connected {
  FileDescriptor listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  FileDescriptor client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  FileDescriptor accepted;
  platform::TcpEnd peer{"127.0.0.1"}, ours{"127.0.0.1"};

  Connected() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener.get(), 1);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    ours.port = ntohs(address.sin_port);
    ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    accepted.reset(::accept(listener.get(), reinterpret_cast<sockaddr*>(&address), &length));
    peer.port = ntohs(address.sin_port);
  }
};

void BM_SocketOwner(benchmark::State& state) {
  Connected connection;
  platform::SocketOwners kept;
  for (auto _ : state) {
    auto owner = state.range(0) ? platform::tcpSocketOwner(connection.peer, connection.ours)
                                : kept.owner(connection.peer, connection.ours);
    if (!owner || *owner != ::geteuid()) return state.SkipWithError("the lookup failed");
  }
}

}  // namespace

BENCHMARK(BM_CheckPaired)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SocketOwner)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return zavivede::bench::runWithQuietAgent(argc, argv); }
