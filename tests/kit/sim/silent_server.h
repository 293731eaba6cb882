#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/file_descriptor.h"

// A remote service that hangs: it accepts every connection on 127.0.0.1 and
// reads what comes, but never answers. It counts the connections it accepted
// and those the other side closed, so a test can wait for either.
namespace zavivede::sim {

class SilentServer {
 public:
  SilentServer();  // on a free port
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  uint16_t port() const { return port_; }
  std::string baseUrl() const;

  uint64_t accepted() const;
  // Connections the other side closed (or broke).
  uint64_t closedByPeer() const;
  // Wait until at least n connections were accepted, or closed by the other
  // side; false on time-out.
  bool waitForAccepted(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  bool waitForClosed(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  void serve();

  FileDescriptor listener_;
  FileDescriptor wake_;  // an eventfd: written to stop
  uint16_t port_ = 0;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  uint64_t accepted_ = 0;
  uint64_t closed_ = 0;
  std::thread runner_;
};

}  // namespace zavivede::sim
