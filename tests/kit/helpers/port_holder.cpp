// Stands in for an older copy of the agent that holds the port.
//
//   port_holder PORT [--ignore-term] [--dup] [--rebind-on-term] [--bind-only] [--slow-exit]
//
// Listens on 127.0.0.1:PORT and prints "ready" once it does.
//   --ignore-term     survives SIGTERM
//   --dup             holds the listening socket on two descriptors (lsof shows two lines)
//   --rebind-on-term  on SIGTERM stops listening but keeps the port bound, so
//                     no one else can listen on it
//   --bind-only       binds the port without listening on it
//   --slow-exit       on SIGTERM keeps listening for 300 ms more, then exits,
//                     as a copy that finishes its work first does
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/helpers/loopback.h"

namespace {

sockaddr_in address;
int listener = -1;

// Without SO_REUSEADDR, so that a socket of the agent cannot share the port.
int bindPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

void rebind(int) {
  ::close(listener);
  listener = bindPort();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool ignoreTerm = false, dup = false, rebindOnTerm = false, bindOnly = false, slowExit = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ignore-term") == 0) ignoreTerm = true;
    if (std::strcmp(argv[i], "--dup") == 0) dup = true;
    if (std::strcmp(argv[i], "--rebind-on-term") == 0) rebindOnTerm = true;
    if (std::strcmp(argv[i], "--bind-only") == 0) bindOnly = true;
    if (std::strcmp(argv[i], "--slow-exit") == 0) slowExit = true;
  }
  address = loopbackAddress(argv[1]);

  if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);
  if (rebindOnTerm) ::signal(SIGTERM, rebind);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (slowExit) ::sigprocmask(SIG_BLOCK, &term, nullptr);

  listener = bindPort();
  if (listener < 0) {
    std::perror("bind");
    return 1;
  }
  if (!bindOnly && ::listen(listener, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  if (dup && ::dup(listener) < 0) {
    std::perror("dup");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (slowExit) {
    int received = 0;
    ::sigwait(&term, &received);
    ::usleep(300 * 1000);
    return 0;
  }
  for (;;) ::pause();
}
