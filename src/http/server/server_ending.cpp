#include "http/server/server_ending.h"

#include <sys/socket.h>

namespace zavivede::http {

void ServerEnding::cutInFlight() {
  std::lock_guard guard(lock_);
  draining_.store(true);
  cut_.store(true);
  live_.endAll();
  for (int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
}

void ServerEnding::setLoop(Loop loop) {
  std::lock_guard guard(loopLock_);
  loop_ = std::move(loop);
}

void ServerEnding::post(std::function<void()> work) {
  std::lock_guard guard(loopLock_);
  if (loop_) loop_(std::move(work));
}

ServerEnding::InFlight::InFlight(ServerEnding& ending, int socket) : ending_(ending), socket_(socket) {
  std::lock_guard guard(ending_.lock_);
  ending_.sockets_.insert(socket_);
  // Cut already: the request ends at its first step.
  if (ending_.cut()) ::shutdown(socket_, SHUT_RDWR);
}

ServerEnding::InFlight::~InFlight() {
  std::lock_guard guard(ending_.lock_);
  ending_.sockets_.erase(ending_.sockets_.find(socket_));
}

}  // namespace zavivede::http
