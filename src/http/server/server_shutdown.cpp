#include "http/server/server_shutdown.h"

#include <sys/socket.h>

namespace zavivede::http {

void ServerShutdown::cutInFlight() {
  std::lock_guard guard(lock_);
  draining_.store(true);
  cut_.store(true);
  live_.endAll();
  for (int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
}

void ServerShutdown::setLoop(Loop loop) {
  std::lock_guard guard(loopLock_);
  loop_ = std::move(loop);
}

void ServerShutdown::post(std::function<void()> work) {
  std::lock_guard guard(loopLock_);
  if (loop_) loop_(std::move(work));
}

ServerShutdown::InFlight::InFlight(ServerShutdown& shutdown, int socket) : shutdown_(shutdown), socket_(socket) {
  std::lock_guard guard(shutdown_.lock_);
  shutdown_.sockets_.insert(socket_);
  // Cut already: the request ends at its first step.
  if (shutdown_.cut()) ::shutdown(socket_, SHUT_RDWR);
}

ServerShutdown::InFlight::~InFlight() {
  std::lock_guard guard(shutdown_.lock_);
  shutdown_.sockets_.erase(shutdown_.sockets_.find(socket_));
}

}  // namespace zavivede::http
