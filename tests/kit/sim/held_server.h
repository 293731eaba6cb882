#pragma once

#include <future>
#include <mutex>
#include <string>

#include "kit/sim/sim_server.h"

// A remote service that holds every answer until the test lets them go, for
// work that must still be under way at a chosen moment (the agent quitting).
namespace zavivede::sim {

class HeldServer {
 public:
  // `reply` is what every request gets once released.
  explicit HeldServer(SimReply reply = SimReply::json("[]"));
  // Lets every answer go: the server's threads must end before it does.
  ~HeldServer();
  HeldServer(const HeldServer&) = delete;
  HeldServer& operator=(const HeldServer&) = delete;

  std::string baseUrl() const { return server_.baseUrl(); }
  // Waits until at least n requests have arrived (and are being held).
  bool waitForHeld(size_t n) const { return server_.waitForRequests(n); }
  // Answers every request held and every one to come.
  void release();

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::once_flag releasedOnce_;
  SimServer server_;  // last: its threads end before what they wait on goes
};

}  // namespace zavivede::sim
