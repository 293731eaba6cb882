/*
 * Runs a loopback TCP listener whose single thread polls the listener, the open connections and a
 * wake-up eventfd. Incoming bytes are thrown away, and each accept or peer close raises a counter
 * under the lock and wakes the waiters. The destructor stops the thread through the eventfd and
 * joins it before the members go away.
 */
#include "kit/sim/silent_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace zavivede::sim {

SilentServer::SilentServer() {
  listener_ = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  wake_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!listener_ || !wake_) throw std::runtime_error("silent server: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 1024) != 0) {
    throw std::runtime_error("silent server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last because it uses both descriptors as soon as it runs.
  runner_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  runner_.join();
}

std::string SilentServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

uint64_t SilentServer::accepted() const {
  std::lock_guard guard(lock_);
  return accepted_;
}

uint64_t SilentServer::closedByPeer() const {
  std::lock_guard guard(lock_);
  return closed_;
}

bool SilentServer::waitForAccepted(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  // The predicate is tested before sleeping, so a count already reached returns at once.
  return changed_.wait_for(guard, timeout, [&] { return accepted_ >= n; });
}

bool SilentServer::waitForClosed(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return closed_ >= n; });
}

// One thread over every connection: what comes is read and dropped.
void SilentServer::serve() {
  std::vector<FileDescriptor> connections;
  for (;;) {
    std::vector<pollfd> watched = {{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    // Connection k is always entry k + 2, after the two fixed entries; the loop below relies on
    // this.
    for (const auto& connection : connections) watched.push_back({connection.get(), POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents) return;
    for (size_t i = 2; i < watched.size(); ++i) {
      if (!watched[i].revents) continue;
      char scratch[65536];
      ssize_t n = ::recv(watched[i].fd, scratch, sizeof scratch, MSG_DONTWAIT);
      // Zero means an orderly close and other errors a broken connection; both count as closed.
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      connections[i - 2].reset();
      std::lock_guard guard(lock_);
      ++closed_;
      changed_.notify_all();
    }
    // Closed entries are removed only after the loop, as erasing earlier would shift the indices
    // that match the poll entries.
    std::erase_if(connections, [](const FileDescriptor& fd) { return !fd; });
    if (watched[1].revents) {
      // The non-blocking listener is drained until accept4 fails; new connections are first polled
      // in the next round.
      for (;;) {
        FileDescriptor accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!accepted) break;
        connections.push_back(std::move(accepted));
        std::lock_guard guard(lock_);
        ++accepted_;
        changed_.notify_all();
      }
    }
  }
}

}  // namespace zavivede::sim
