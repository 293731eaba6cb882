// Stands in for a browser that holds a connection to the agent's port.
//
//   port_client PORT
//
// Connects to 127.0.0.1:PORT, prints "connected" and keeps the connection.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kit/helpers/loopback.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  int fd = connectToLoopback(argv[1]);
  if (fd < 0) return 1;
  std::printf("connected\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
