// Stands in for a program that speaks to the agent, as whichever user it is
// started as.
//
//   http_exchange PORT BYTES
//
// Connects to 127.0.0.1:PORT, sends the bytes as they are (one or more
// requests) and copies what comes back to its standard output until the
// server closes the connection. Exits 1 when it cannot connect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  const std::string request = argv[2];
  char buffer[16 * 1024];

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  // The sending side stays open: a peer that shuts it looks like one that left.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t wrote = ::write(fd, request.data() + sent, request.size() - sent);
    if (wrote <= 0) break;
    sent += size_t(wrote);
  }
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    if (std::fwrite(buffer, 1, size_t(got), stdout) != size_t(got)) return 1;
  }
  std::fflush(stdout);
  return 0;
}
