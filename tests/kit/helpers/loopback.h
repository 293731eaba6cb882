#pragma once

// What the kit's programs share: the loopback address at the port they are
// told, and a connection to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// 127.0.0.1 at the port in a program's argument.
inline sockaddr_in loopbackAddress(const char* port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A connection to 127.0.0.1 at that port; -1, with the reason on the
// standard error, when there is none.
inline int connectToLoopback(const char* port) {
  sockaddr_in address = loopbackAddress(port);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}
