#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/file_descriptor.h"

// Who holds a TCP socket on this machine, as the kernel's socket table says.
// A process cannot choose the answer: the socket belongs to the user whose
// process made it.
namespace zavivede::platform {

// One end of a TCP connection: a numeric IPv4 or IPv6 address, and a port.
struct TcpEnd {
  std::string address;
  uint16_t port = 0;
};

// Asks the kernel who owns a socket, one socket at a time (sock_diag over
// netlink, by the exact four addresses and ports), so an answer costs the
// same however many sockets the machine has, and other users' sockets are
// never listed. It keeps its netlink socket open between questions, as
// opening one costs more than the question itself. Safe from any thread.
class SocketOwners {
 public:
  SocketOwners() = default;
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  // The user owning the socket whose own end is `self` and whose other end
  // is `other`: for the peer of a connection we accepted, the peer's end as
  // `self` and ours as `other`. An error when no process holds such a socket
  // (it never existed, or its process closed it), the addresses are not
  // numeric or are of two families, or the kernel does not answer.
  Result<uid_t> owner(const TcpEnd& self, const TcpEnd& other);

  // The user serving a connection of ours to a listener on this machine:
  // `server` is the far end of our connection, `client` ours. Whoever holds
  // the server's end of it, once its server took it (accept); until then,
  // whoever holds the listening socket that queued it, as that is where it
  // goes. An error when neither is held by a process, or as owner() has.
  Result<uid_t> serverOwner(const TcpEnd& server, const TcpEnd& client);

  struct Found;

 private:
  Result<Found> find(const TcpEnd& self, const TcpEnd& other);
  static Error described(const TcpEnd& self, const TcpEnd& other, std::string_view why);

  std::mutex lock_;
  FileDescriptor diag_;
  uint32_t sequence_ = 0;
};

// Who owns the socket with these two ends (own end first), however it is
// learned.
using SocketOwnerLookup = std::function<Result<uid_t>(const TcpEnd& self, const TcpEnd& other)>;

// The same question once, on a netlink socket of its own.
Result<uid_t> tcpSocketOwner(const TcpEnd& self, const TcpEnd& other);

}  // namespace zavivede::platform
