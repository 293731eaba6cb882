// Measures the time from starting a program to the moment its port accepts a
// TCP connection on 127.0.0.1, over several runs, and prints the median.
//
//   start_probe RUNS PORT PROGRAM [ARGS...]
//
// The program gets the environment of this probe; it is killed after each run.
// A run that does not accept within five seconds counts as a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace {

bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s RUNS PORT PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  int runs = std::atoi(argv[1]);
  auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    while (accepts(port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid, argv[3], &actions, nullptr, argv + 3, environ) != 0) {
      std::perror("posix_spawn");
      return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    bool up = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      if (accepts(port)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!up) {
      std::fprintf(stderr, "run %d: not accepting after 5 s\n", run);
      return 1;
    }
    times.push_back(elapsed);
  }
  std::sort(times.begin(), times.end());
  std::printf("median %.2f ms, min %.2f ms, max %.2f ms over %d runs\n", times[times.size() / 2], times.front(),
              times.back(), runs);
  return 0;
}
