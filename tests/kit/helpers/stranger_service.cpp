// Stands in for a service that another user of the machine runs on its
// loopback (the tests start it as nobody, through setpriv).
//
//   stranger_service PORT [--no-accept]
//
// Listens on 127.0.0.1:PORT (0: a free port) and prints "listening PORT".
// Then takes its connections one after the other and says of each
// "accepted", "received N" for every N bytes that come, and "closed" once
// the other side closed it. With --no-accept it takes none: they wait in its
// queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/helpers/loopback.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool accepting = !(argc > 2 && std::strcmp(argv[2], "--no-accept") == 0);
  ::signal(SIGPIPE, SIG_IGN);
  sockaddr_in address = loopbackAddress(argv[1]);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("listening %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  if (!accepting) {
    for (;;) ::pause();
  }
  for (;;) {
    int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    std::printf("accepted\n");
    std::fflush(stdout);
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(connection, buffer, sizeof buffer)) > 0) {
      std::printf("received %zd\n", got);
      std::fflush(stdout);
    }
    std::printf("closed\n");
    std::fflush(stdout);
    ::close(connection);
  }
}
