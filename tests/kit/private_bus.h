#pragma once

// A session bus of the test's own (a private dbus-daemon), and a relay in
// front of it that can cut its clients' connections.
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file_descriptor.h"
#include "platform/session_bus.h"
#include "kit/agent_process.h"
#include "kit/fake_commands.h"

namespace zavivede::testing {

// A session bus of the test's own: dbus-daemon on the socket "bus" in a
// temporary folder, so that the folder can also stand as XDG_RUNTIME_DIR, and
// ended with its owner. Its configuration names no service folder, so it
// starts nothing on demand: what a program asks of a service that is not
// there fails at once, and nothing it started outlives the bus. Its limits
// are dbus-daemon's own: 32 MB a message, which a desktop's session bus
// raises.
class PrivateBus {
 public:
  // `limits`: extra <limit> lines for the configuration.
  explicit PrivateBus(const std::string& limits = "");

  std::string address() const { return "unix:path=" + socketPath(); }
  std::string socketPath() const { return dir_.path() + "/bus"; }
  const std::string& runtimeDir() const { return dir_.path(); }

  // Ends the daemon as the end of a session does, and waits until it is gone.
  void stop();

  // A fresh client connection to this bus.
  platform::Bus connect() const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
};

// A socket in front of a bus that passes every byte on both ways, so that a
// test can cut the connections of those that connect through it while the
// bus itself stays: what a bus that drops one client looks like to it.
class BusRelay {
 public:
  explicit BusRelay(const PrivateBus& bus)
      : target_(bus.socketPath()), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = unixAddress(path());
    if (!listener_ || !wake_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0) {
      throw std::runtime_error("cannot listen on " + path());
    }
    thread_ = std::thread([this] { relay(); });
  }
  ~BusRelay() {
    stopping_ = true;
    poke();
    thread_.join();
  }
  BusRelay(const BusRelay&) = delete;
  BusRelay& operator=(const BusRelay&) = delete;

  std::string address() const { return "unix:path=" + path(); }
  // Closes every connection made through the relay so far; new ones are
  // passed on as before.
  void dropConnections() {
    dropAsked_ = true;
    poke();
  }
  // While held, nothing the clients send is taken from their sockets: to
  // them, a bus that has stopped reading. What the bus sends them still
  // goes through.
  void holdClients(bool held) {
    held_ = held;
    poke();
  }
  // Connections made through the relay so far.
  int connections() const { return connections_; }

  // From now on, watches what goes to the clients for these bytes.
  void watchFor(const std::string& marker) {
    std::lock_guard lock(mutex_);
    marker_ = marker;
    seen_.clear();
    markerPassed_ = false;
  }
  // Whether the watched bytes went to a client, and every byte that went
  // to the clients has been read by them: a client that takes one message
  // at a time has then taken every message before the marked one.
  bool markerTakenByClients() {
    std::lock_guard lock(mutex_);
    if (!markerPassed_) return false;
    for (const Link& link : links_) {
      int unread = 0;
      if (::ioctl(link.client.get(), SIOCOUTQ, &unread) != 0 || unread > 0) return false;
    }
    return true;
  }

 private:
  struct Link {
    FileDescriptor client, upstream;
  };

  std::string path() const { return dir_.path() + "/relay"; }

  static sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
  }

  void poke() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // Passes what `from` has to `to`; false once either side is done.
  bool pass(int from, int to, bool toClient) {
    char buffer[65536];
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      ssize_t w = ::write(to, buffer + sent, static_cast<size_t>(n - sent));
      if (w <= 0) return false;
      sent += w;
    }
    if (toClient) noticeMarker(std::string_view(buffer, static_cast<size_t>(n)));
    return true;
  }

  void noticeMarker(std::string_view passed) {
    std::lock_guard lock(mutex_);
    if (marker_.empty() || markerPassed_) return;
    // What came before, as far as a marker cut by a read could reach back.
    seen_.append(passed);
    markerPassed_ = seen_.find(marker_) != std::string::npos;
    if (seen_.size() >= marker_.size()) seen_.erase(0, seen_.size() - (marker_.size() - 1));
  }

  void relay() {
    std::vector<Link>& links = links_;
    for (;;) {
      std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      for (const Link& link : links) {
        // poll passes over a negative descriptor, which keeps the pairs in place.
        fds.push_back({held_ ? -1 : link.client.get(), POLLIN, 0});
        fds.push_back({link.upstream.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        if (stopping_) return;
        if (dropAsked_.exchange(false)) {
          // The bus's side first, so that it lets the names go before the
          // client can ask for them again.
          std::lock_guard lock(mutex_);
          for (Link& link : links) link.upstream.reset();
          links.clear();
          continue;
        }
      }
      std::vector<Link> kept;
      for (size_t i = 0; i < links.size(); ++i) {
        const pollfd& client = fds[2 + 2 * i];
        const pollfd& upstream = fds[3 + 2 * i];
        bool alive = true;
        if (client.revents) alive = pass(links[i].client.get(), links[i].upstream.get(), false);
        if (alive && upstream.revents) alive = pass(links[i].upstream.get(), links[i].client.get(), true);
        if (alive) kept.push_back(std::move(links[i]));
      }
      std::lock_guard lock(mutex_);
      links = std::move(kept);
      if (fds[1].revents) {
        Link link;
        link.client.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        link.upstream.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr = unixAddress(target_);
        if (link.client && link.upstream &&
            ::connect(link.upstream.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          links.push_back(std::move(link));
          ++connections_;
        }
      }
    }
  }

  TempDir dir_;
  std::string target_;
  FileDescriptor listener_, wake_;
  std::atomic<bool> stopping_{false}, dropAsked_{false}, held_{false};
  std::atomic<int> connections_{0};
  // The links are the relay thread's; the lock is for a test that asks about
  // them, and for the watched bytes.
  std::mutex mutex_;
  std::vector<Link> links_;
  std::string marker_, seen_;
  bool markerPassed_ = false;
  std::thread thread_;
};

}  // namespace zavivede::testing
