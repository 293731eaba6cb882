// Stands in for a program that speaks to the agent, as whichever user it is
// started as.
//
//   http_exchange PORT BYTES
//
// Connects to 127.0.0.1:PORT, sends the bytes as they are (one or more
// requests) and copies what comes back to its standard output until the
// server closes the connection. Exits 1 when it cannot connect.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/helpers/loopback.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  const std::string request = argv[2];
  char buffer[16 * 1024];

  int fd = connectToLoopback(argv[1]);
  if (fd < 0) return 1;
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
