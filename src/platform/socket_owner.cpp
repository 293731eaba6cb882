#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace zavivede::platform {

// What the kernel says of one socket.
struct SocketOwners::Found {
  uid_t uid = 0;
  uint32_t inode = 0;  // 0: held by no process (yet)
  uint8_t state = 0;   // TCP_ESTABLISHED, TCP_LISTEN, ...
};

namespace {

struct Address {
  int family = AF_UNSPEC;
  uint32_t words[4] = {};  // as the kernel keeps it: network order, IPv4 in the first word
};

std::optional<Address> numericAddress(const std::string& text) {
  Address address;
  if (::inet_pton(AF_INET, text.c_str(), address.words) == 1) {
    address.family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), address.words) == 1) {
    address.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return address;
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

using Found = SocketOwners::Found;

// What one answer of the kernel says of the question `sequence`: the
// socket, an error, or nothing when the answer is to another question.
std::optional<Result<Found>> readAnswer(const char* bytes, size_t size, uint32_t sequence) {
  int left = static_cast<int>(size);
  for (auto* message = reinterpret_cast<const nlmsghdr*>(bytes); NLMSG_OK(message, left);
       message = NLMSG_NEXT(message, left)) {
    if (message->nlmsg_seq != sequence) continue;
    if (message->nlmsg_type == NLMSG_ERROR) {
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail("a cut error from the kernel");
      int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
      return fail(error == ENOENT ? "no such socket" : std::strerror(error));
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    return Found{static_cast<uid_t>(answer->idiag_uid), answer->idiag_inode, answer->idiag_state};
  }
  return std::nullopt;
}

}  // namespace

Result<uid_t> SocketOwners::owner(const TcpEnd& self, const TcpEnd& other) {
  auto found = find(self, other);
  if (!found) return std::unexpected(found.error());
  // A socket its process closed (in TIME_WAIT, or waiting out FIN_WAIT2
  // in its place), or a connection not yet accepted, belongs to no file
  // (its inode is 0): the kernel names user 0 for the first two, which
  // would pass for root's.
  if (found->inode == 0) return std::unexpected(described(self, other, "the socket is held by no process"));
  return found->uid;
}

Result<uid_t> SocketOwners::serverOwner(const TcpEnd& server, const TcpEnd& client) {
  auto found = find(server, client);
  if (!found) return std::unexpected(found.error());
  if (found->inode != 0) return found->uid;
  // Still in its listener's queue: nobody took it yet, and the listening
  // socket that queued it is whom it goes to. Asked with a remote end no
  // connection has (port 0), the kernel's lookup of an arriving packet finds
  // that listener.
  if (found->state == TCP_ESTABLISHED) {
    auto listener = find(server, {client.address, 0});
    if (!listener) return std::unexpected(listener.error());
    if (listener->state == TCP_LISTEN && listener->inode != 0) return listener->uid;
  }
  return std::unexpected(described(server, client, "the socket is held by no process"));
}

Error SocketOwners::described(const TcpEnd& self, const TcpEnd& other, std::string_view why) {
  return Error(fmt::format("looking up the owner of the socket {}:{} connected to {}:{}: {}", self.address, self.port,
                           other.address, other.port, why));
}

Result<SocketOwners::Found> SocketOwners::find(const TcpEnd& self, const TcpEnd& other) {
  auto failed = [&](std::string_view why) { return std::unexpected(described(self, other, why)); };
  auto selfAddress = numericAddress(self.address), otherAddress = numericAddress(other.address);
  if (!selfAddress || !otherAddress) return failed("not a numeric address");
  if (selfAddress->family != otherAddress->family) return failed("addresses of two families");

  std::lock_guard guard(lock_);
  if (!diag_) diag_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag_) return failed(std::strerror(errno));
  // A socket that failed once is not trusted with the next question.
  auto broken = [&](std::string_view why) {
    diag_.reset();
    return failed(why);
  };

  // Not a dump: the kernel looks the one socket up by its four addresses and
  // ports, as it does for an arriving packet, and answers with it alone.
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++sequence_;
  request.body.sdiag_family = static_cast<uint8_t>(selfAddress->family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(self.port);
  request.body.id.idiag_dport = htons(other.port);
  std::memcpy(request.body.id.idiag_src, selfAddress->words, sizeof selfAddress->words);
  std::memcpy(request.body.id.idiag_dst, otherAddress->words, sizeof otherAddress->words);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag_.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return broken(std::strerror(errno));
  }

  // The kernel answers while it takes the question, so the answer is queued
  // by now: nothing here waits. Any process may send to a netlink socket, so
  // only what comes from the kernel (port 0) counts.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    ssize_t got = ::recvfrom(diag_.get(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) {
      if (errno == EINTR) continue;
      return broken(errno == EAGAIN || errno == EWOULDBLOCK ? "the kernel gave no answer" : std::strerror(errno));
    }
    if (fromLength < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    if (static_cast<size_t>(got) > sizeof buffer) return broken("the kernel's answer is too long");
    if (auto answer = readAnswer(buffer, static_cast<size_t>(got), request.header.nlmsg_seq)) {
      if (!*answer) return failed(answer->error().message);
      return **answer;
    }
  }
}

Result<uid_t> tcpSocketOwner(const TcpEnd& self, const TcpEnd& other) { return SocketOwners().owner(self, other); }

}  // namespace zavivede::platform
